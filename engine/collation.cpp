// The collation registry of a connection, and comparing and sorting through
// a registered collation.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "internal.h"

namespace tabulon {
namespace {

bool valid_rep(int rep) { return rep == ENC_UTF8 || rep == ENC_UTF16 || rep == ENC_ANY; }

// A text as a compare callback receives it: a buffer of exactly its length,
// with no terminator, so a callback that reads past the end is caught.
struct CollationText {
  std::unique_ptr<char[]> utf8;
  std::unique_ptr<char16_t[]> utf16;
  int nBytes = 0;
  const void *data() const {
    return utf16 ? static_cast<const void *>(utf16.get()) : static_cast<const void *>(utf8.get());
  }
};

CollationText prepare(const Value &v, bool asUtf16) {
  CollationText t;
  if (asUtf16) {
    std::u16string u = v.utf16();
    t.utf16.reset(new char16_t[u.size()]);
    std::copy(u.begin(), u.end(), t.utf16.get());
    t.nBytes = static_cast<int>(u.size() * 2);
  } else {
    std::string s = v.utf8();
    t.utf8.reset(new char[s.size()]);
    std::copy(s.begin(), s.end(), t.utf8.get());
    t.nBytes = static_cast<int>(s.size());
  }
  return t;
}

bool wants_utf16(const CollationDef &def, TextRep preferred) {
  if (def.rep == ENC_UTF16) return true;
  if (def.rep == ENC_UTF8) return false;
  return preferred == TextRep::Utf16;
}

}  // namespace

CollationDef *ConnectionState::find_collation(std::string_view name) const {
  const std::string wanted(name);
  for (const auto &c : collations) {
    if (routine::ascii_casecmp(c->name.c_str(), wanted.c_str()) == 0) return c.get();
  }
  return nullptr;
}

void ConnectionState::destroy_collation(CollationDef &def) {
  --stats.live_collations;
  if (def.destroy) {
    ++stats.collation_destructor_calls;
    def.destroy(def.arg);
  }
}

bool Connection::has_collation(std::string_view name) const {
  return state_->find_collation(name) != nullptr;
}

bool Connection::compare(std::string_view collation, const Value &left, const Value &right,
                         int *result) {
  CollationDef *def = state_->find_collation(collation);
  if (!def) return false;
  // NULLs order before every text and are never handed to a collation.
  if (left.is_null() || right.is_null()) {
    if (result) *result = left.is_null() ? (right.is_null() ? 0 : -1) : 1;
    return true;
  }
  const bool utf16 = wants_utf16(*def, state_->preferred);
  CollationText l = prepare(left, utf16);
  CollationText r = prepare(right, utf16);
  int answer = def->compare(def->arg, l.nBytes, l.data(), r.nBytes, r.data());
  if (result) *result = answer;
  return true;
}

bool Connection::sort(std::string_view collation, std::vector<std::string> &texts) {
  CollationDef *def = state_->find_collation(collation);
  if (!def) return false;
  const bool utf16 = wants_utf16(*def, state_->preferred);
  std::vector<CollationText> prepared;
  prepared.reserve(texts.size());
  for (const auto &t : texts) prepared.push_back(prepare(Value::text(t), utf16));
  std::vector<size_t> order(texts.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const CollationText &x = prepared[a];
    const CollationText &y = prepared[b];
    return def->compare(def->arg, x.nBytes, x.data(), y.nBytes, y.data()) < 0;
  });
  std::vector<std::string> sorted;
  sorted.reserve(texts.size());
  for (size_t i : order) sorted.push_back(std::move(texts[i]));
  texts = std::move(sorted);
  return true;
}

namespace routine {

int register_collation(HostConnection *pConn, const char *zName, int eTextRep, void *pArg,
                       HostCompareFn xCompare, HostDestructorFn xDestroy) {
  ConnectionState &s = *connection_from(pConn, "register_collation");
  // A refused registration never takes the context, so it is never destroyed.
  if (s.refuseCollationIn > 0 && --s.refuseCollationIn == 0) return s.refuseCollationCode;
  if (s.closed || !zName || !xCompare || !valid_rep(eTextRep)) return HOST_MISUSE;
  auto def = std::make_unique<CollationDef>();
  def->name = zName;
  def->rep = eTextRep;
  def->arg = pArg;
  def->compare = xCompare;
  def->destroy = xDestroy;
  ++s.stats.collation_registrations;
  ++s.stats.live_collations;
  for (auto &slot : s.collations) {
    if (ascii_casecmp(slot->name.c_str(), zName) == 0) {
      // The new one goes in first, so the old context is out of reach before
      // its destructor runs.
      std::unique_ptr<CollationDef> old = std::move(slot);
      slot = std::move(def);
      if (old->arg == slot->arg && old->destroy == slot->destroy) {
        // The same context again: it stays in use, only the name's entry changed.
        --s.stats.live_collations;
      } else {
        s.destroy_collation(*old);
      }
      return HOST_OK;
    }
  }
  s.collations.push_back(std::move(def));
  return HOST_OK;
}

}  // namespace routine
}  // namespace tabulon
