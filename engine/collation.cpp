// The collation registry of a connection, and comparing and sorting through
// a registered collation.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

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

// A value's text in place; an integer's digits go to digits.
Source source_of(const Value &v, char (&digits)[24]) {
  std::string_view bytes;
  if (v.native_utf8(&bytes)) return source_of(bytes);
  if (const std::u16string *units = v.native_utf16()) return source_of(std::u16string_view(*units));
  const int n =
      std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v.as_integer()));
  return source_of(std::string_view(digits, n > 0 ? static_cast<size_t>(n) : 0));
}

// The most bytes a source can take in the wanted form.
size_t max_bytes(const Source &src, bool asUtf16) {
  if (src.isUtf16) return asUtf16 ? src.utf16.size() * 2 : src.utf16.size() * 3;
  return asUtf16 ? src.utf8.size() * 2 : src.utf8.size();
}

int byte_count(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) engine_abort("collation: text too long");
  return static_cast<int>(n);
}

// A text the callback can read where it is: in the form it wants already,
// and (under AddressSanitizer) never, since a copy next to poisoned bytes is
// what catches an over-read there.
bool in_place(const Source &src, bool asUtf16, CollationText *out) {
  if (kAsan || src.isUtf16 != asUtf16) return false;
  static const char16_t kEmpty[1] = {0};
  if (asUtf16) {
    *out = {src.utf16.empty() ? kEmpty : static_cast<const void *>(src.utf16.data()),
            byte_count(src.utf16.size() * 2)};
  } else {
    *out = {src.utf8.empty() ? static_cast<const void *>(kEmpty) : src.utf8.data(),
            byte_count(src.utf8.size())};
  }
  return true;
}

// Texts laid out one after another in a block the caller provides, converted
// where the form differs. Under AddressSanitizer each text starts on a fresh
// shadow granule and is followed by at least one poisoned granule (as is the
// block's start), so a callback that reads past a text's end, or before its
// start, is caught just as on a block of exactly the text's size.
class CollationTexts {
 public:
  static constexpr size_t kGranule = 8;
  // What a text of at most maxBytes takes of the block.
  static size_t slot_bytes(size_t maxBytes) {
    return kAsan ? round_up(maxBytes) + kGranule : maxBytes;
  }
  // The block's size for texts whose slot_bytes sum to total.
  static size_t block_bytes(size_t total) { return (kAsan ? kGranule : 0) + total; }

  CollationTexts(char *block, size_t cap) : block_(block), cap_(cap) {
    next_ = kAsan ? kGranule : 0;
    asan_poison(block_, next_);
  }
  // The block may be used again, so nothing stays poisoned.
  ~CollationTexts() { asan_unpoison(block_, cap_); }
  CollationTexts(const CollationTexts &) = delete;
  CollationTexts &operator=(const CollationTexts &) = delete;

  CollationText add(const Source &src, bool asUtf16) {
    char *out = block_ + next_;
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
    const int nBytes = byte_count(n);
    const size_t end = next_ + n;
    next_ = kAsan ? round_up(end) + kGranule : end;
    asan_poison(out + n, next_ - end);
    return {out, nBytes};
  }

 private:
  static size_t round_up(size_t n) { return (n + kGranule - 1) / kGranule * kGranule; }

  char *block_;
  size_t cap_;
  size_t next_ = 0;
};

bool wants_utf16(const CollationDef &def, TextRep preferred) {
  if (def.rep == ENC_UTF16) return true;
  if (def.rep == ENC_UTF8) return false;
  return preferred == TextRep::Utf16;
}

// Compares two texts through the collation: in place where the callback can
// read them so, else through the connection's scratch block, which is only
// ever grown. Throws std::bad_alloc when the block cannot grow.
int compare_sources(ConnectionState &s, const CollationDef &def, const Source &l,
                    const Source &r) {
  const bool utf16 = wants_utf16(def, s.preferred);
  CollationText a, b;
  const bool aInPlace = in_place(l, utf16, &a);
  const bool bInPlace = in_place(r, utf16, &b);
  if (aInPlace && bInPlace) {
    return call_compare(def.compare, def.arg, a.nBytes, a.data, b.nBytes, b.data);
  }
  const size_t leftBytes = aInPlace ? 0 : CollationTexts::slot_bytes(max_bytes(l, utf16));
  const size_t rightBytes = bInPlace ? 0 : CollationTexts::slot_bytes(max_bytes(r, utf16));
  const size_t total = CollationTexts::block_bytes(leftBytes + rightBytes);
  char *block = s.compareScratch.room(total);
  if (!block) throw std::bad_alloc();
  CollationTexts texts(block, total);
  if (!aInPlace) a = texts.add(l, utf16);
  if (!bInPlace) b = texts.add(r, utf16);
  return call_compare(def.compare, def.arg, a.nBytes, a.data, b.nBytes, b.data);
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
    call_destructor(def.destroy, def.arg);
  }
}

bool Connection::has_collation(std::string_view name) const {
  return state_->find_collation(name) != nullptr;
}

bool Connection::collation_ref(std::string_view name, CollationRef *out) const {
  CollationDef *def = state_->find_collation(name);
  if (!def) return false;
  out->utf16 = wants_utf16(*def, state_->preferred);
  out->arg = def->arg;
  out->compare = def->compare;
  return true;
}

uint64_t Connection::collation_generation() const { return state_->collationGeneration; }

bool Connection::compare(std::string_view collation, const Value &left, const Value &right,
                         int *result) {
  CollationDef *def = state_->find_collation(collation);
  if (!def) return false;
  // NULLs order before every text and are never handed to a collation.
  if (left.is_null() || right.is_null()) {
    if (result) *result = left.is_null() ? (right.is_null() ? 0 : -1) : 1;
    return true;
  }
  // Integers are compared as their digits; texts are read in place.
  char leftDigits[24], rightDigits[24];
  const int answer = compare_sources(*state_, *def, source_of(left, leftDigits),
                                     source_of(right, rightDigits));
  if (result) *result = answer;
  return true;
}

bool Connection::compare16(std::string_view collation, std::u16string_view left,
                           std::u16string_view right, int *result) {
  CollationDef *def = state_->find_collation(collation);
  if (!def) return false;
  const int answer = compare_sources(*state_, *def, source_of(left), source_of(right));
  if (result) *result = answer;
  return true;
}

bool Connection::sort(std::string_view collation, std::vector<std::string> &texts) {
  CollationDef *def = state_->find_collation(collation);
  if (!def) return false;
  const bool utf16 = wants_utf16(*def, state_->preferred);
  // Every text is made ready once, in one block, so comparing allocates nothing.
  size_t total = 0;
  for (const auto &t : texts) total += CollationTexts::slot_bytes(max_bytes(source_of(t), utf16));
  total = CollationTexts::block_bytes(total);
  std::unique_ptr<char[]> block(new char[total == 0 ? 1 : total]);
  CollationTexts prepared(block.get(), total);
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
    return call_compare(def->compare, def->arg, x.text.nBytes, x.text.data, y.text.nBytes,
                        y.text.data) < 0;
  });
  std::vector<std::string> sorted;
  sorted.reserve(texts.size());
  for (const Entry &e : entries) sorted.push_back(std::move(texts[e.index]));
  texts = std::move(sorted);
  return true;
}

namespace routine {

int register_collation(HostConnection *pConn, const char *zName, int eTextRep, void *pArg,
                       HostCompareFn xCompare, HostDestructorFn xDestroy) noexcept {
  ConnectionState &s = *connection_from(pConn, "register_collation");
  // A refused registration never takes the context, so it is never destroyed.
  if (s.refuseCollationIn > 0 && --s.refuseCollationIn == 0) return s.refuseCollationCode;
  if (s.closed || !zName || !xCompare || !valid_rep(eTextRep)) return HOST_MISUSE;
  std::unique_ptr<CollationDef> def;
  CollationDef *slotOfName = nullptr;
  try {
    def = std::make_unique<CollationDef>();
    def->name = zName;
    for (auto &slot : s.collations) {
      if (!slotOfName && ascii_casecmp(slot->name.c_str(), zName) == 0) slotOfName = slot.get();
    }
    // Room for a new name, so that nothing below can fail.
    if (!slotOfName) s.collations.reserve(s.collations.size() + 1);
  } catch (const std::bad_alloc &) {
    return HOST_NOMEM;
  }
  def->rep = eTextRep;
  def->arg = pArg;
  def->compare = xCompare;
  def->destroy = xDestroy;
  ++s.stats.collation_registrations;
  ++s.stats.live_collations;
  ++s.collationGeneration;
  if (!slotOfName) {
    s.collations.push_back(std::move(def));
    return HOST_OK;
  }
  for (auto &slot : s.collations) {
    if (slot.get() != slotOfName) continue;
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
    break;
  }
  return HOST_OK;
}

}  // namespace routine
}  // namespace tabulon
