// The collation registry of a connection, and comparing and sorting through
// a registered collation.
#include <algorithm>
#include <climits>
#include <cstring>

#include "internal.h"

namespace tabulon {
namespace {

bool valid_rep(int rep) { return rep == ENC_UTF8 || rep == ENC_UTF16 || rep == ENC_ANY; }

char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// A text as a compare callback receives it: no terminator, length in bytes.
struct CollationText {
  const void *data;
  int nBytes;
};

// A text to hand over, in the form it is held in.
struct Source {
  bool isUtf16;
  std::string_view utf8;
  std::u16string_view utf16;
};

Source source_of(std::string_view utf8) { return {false, utf8, {}}; }
Source source_of(std::u16string_view utf16) { return {true, {}, utf16}; }

// The most bytes a source can take in the wanted form.
size_t max_bytes(const Source &src, bool asUtf16) {
  if (src.isUtf16) return asUtf16 ? src.utf16.size() * 2 : src.utf16.size() * 3;
  return asUtf16 ? src.utf8.size() * 2 : src.utf8.size();
}

// The texts of one compare or sort, packed into one block so that sorting many
// short texts makes one allocation rather than one per text. Under
// AddressSanitizer each text starts on a fresh shadow granule and is followed
// by at least one poisoned granule (as is the block's start), so a callback
// that reads past a text's end, or before its start, is caught just as on a
// block of exactly the text's size.
class CollationTexts {
 public:
  static constexpr size_t kGranule = 8;
  // What a text of at most maxBytes takes of the block.
  static size_t slot_bytes(size_t maxBytes) {
    return kAsan ? round_up(maxBytes) + kGranule : maxBytes;
  }

  // total: the slot_bytes of every text to come, summed.
  explicit CollationTexts(size_t total)
      : cap_((kAsan ? kGranule : 0) + total), block_(new char[cap_ == 0 ? 1 : cap_]) {
    next_ = kAsan ? kGranule : 0;
    asan_poison(block_.get(), next_);
  }
  ~CollationTexts() { asan_unpoison(block_.get(), cap_); }
  CollationTexts(const CollationTexts &) = delete;
  CollationTexts &operator=(const CollationTexts &) = delete;

  CollationText add(const Source &src, bool asUtf16) {
    char *out = block_.get() + next_;
    size_t n;
    if (asUtf16) {
      auto *units = reinterpret_cast<char16_t *>(out);
      if (src.isUtf16) {
        n = src.utf16.size() * 2;
        if (n) std::memcpy(out, src.utf16.data(), n);
      } else {
        n = utf8_to_utf16_into(src.utf8, units) * 2;
      }
    } else if (src.isUtf16) {
      n = utf16_to_utf8_into(src.utf16, out);
    } else {
      n = src.utf8.size();
      if (n) std::memcpy(out, src.utf8.data(), n);
    }
    if (n > static_cast<size_t>(INT_MAX)) engine_abort("collation: text too long");
    const size_t end = next_ + n;
    next_ = kAsan ? round_up(end) + kGranule : end;
    asan_poison(out + n, next_ - end);
    return {out, static_cast<int>(n)};
  }

 private:
  static size_t round_up(size_t n) { return (n + kGranule - 1) / kGranule * kGranule; }

  size_t cap_;
  std::unique_ptr<char[]> block_;
  size_t next_ = 0;
};

bool wants_utf16(const CollationDef &def, TextRep preferred) {
  if (def.rep == ENC_UTF16) return true;
  if (def.rep == ENC_UTF8) return false;
  return preferred == TextRep::Utf16;
}

}  // namespace

CollationDef *ConnectionState::find_collation(std::string_view name) const {
  for (const auto &c : collations) {
    if (c->name.size() != name.size()) continue;
    size_t i = 0;
    while (i < name.size() && ascii_fold(c->name[i]) == ascii_fold(name[i])) ++i;
    if (i == name.size()) return c.get();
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
  // Integers are compared as their digits; texts are read in place.
  std::string leftDigits, rightDigits;
  auto sourceOf = [](const Value &v, std::string &digits) {
    if (const std::string *bytes = v.native_utf8()) return source_of(std::string_view(*bytes));
    if (const std::u16string *units = v.native_utf16()) {
      return source_of(std::u16string_view(*units));
    }
    digits = v.utf8();
    return source_of(std::string_view(digits));
  };
  const Source l = sourceOf(left, leftDigits);
  const Source r = sourceOf(right, rightDigits);
  CollationTexts texts(CollationTexts::slot_bytes(max_bytes(l, utf16)) +
                       CollationTexts::slot_bytes(max_bytes(r, utf16)));
  const CollationText a = texts.add(l, utf16);
  const CollationText b = texts.add(r, utf16);
  int answer = def->compare(def->arg, a.nBytes, a.data, b.nBytes, b.data);
  if (result) *result = answer;
  return true;
}

bool Connection::compare16(std::string_view collation, std::u16string_view left,
                           std::u16string_view right, int *result) {
  CollationDef *def = state_->find_collation(collation);
  if (!def) return false;
  int answer;
  if (wants_utf16(*def, state_->preferred) && !kAsan) {
    // In place: the texts are in the form the collation takes already.
    static const char16_t kEmpty[1] = {0};
    const void *a = left.empty() ? kEmpty : static_cast<const void *>(left.data());
    const void *b = right.empty() ? kEmpty : static_cast<const void *>(right.data());
    if (left.size() > static_cast<size_t>(INT_MAX) / 2 ||
        right.size() > static_cast<size_t>(INT_MAX) / 2) {
      engine_abort("compare16: text too long");
    }
    answer = def->compare(def->arg, static_cast<int>(left.size() * 2), a,
                          static_cast<int>(right.size() * 2), b);
  } else {
    // Converted, or (under the sanitizer) copied next to poisoned bytes.
    const bool utf16 = wants_utf16(*def, state_->preferred);
    const Source l = source_of(left);
    const Source r = source_of(right);
    CollationTexts texts(CollationTexts::slot_bytes(max_bytes(l, utf16)) +
                         CollationTexts::slot_bytes(max_bytes(r, utf16)));
    const CollationText a = texts.add(l, utf16);
    const CollationText b = texts.add(r, utf16);
    answer = def->compare(def->arg, a.nBytes, a.data, b.nBytes, b.data);
  }
  if (result) *result = answer;
  return true;
}

bool Connection::sort(std::string_view collation, std::vector<std::string> &texts) {
  CollationDef *def = state_->find_collation(collation);
  if (!def) return false;
  const bool utf16 = wants_utf16(*def, state_->preferred);
  size_t total = 0;
  for (const auto &t : texts) total += CollationTexts::slot_bytes(max_bytes(source_of(t), utf16));
  CollationTexts prepared(total);
  // The entries are sorted themselves, each with its text at hand, and tell
  // afterwards where each input went.
  struct Entry {
    CollationText text;
    size_t index;
  };
  std::vector<Entry> entries;
  entries.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    entries.push_back({prepared.add(source_of(texts[i]), utf16), i});
  }
  std::stable_sort(entries.begin(), entries.end(), [def](const Entry &x, const Entry &y) {
    return def->compare(def->arg, x.text.nBytes, x.text.data, y.text.nBytes, y.text.data) < 0;
  });
  std::vector<std::string> sorted;
  sorted.reserve(texts.size());
  for (const Entry &e : entries) sorted.push_back(std::move(texts[e.index]));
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
