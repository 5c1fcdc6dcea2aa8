#include "sql/collation/collation_key.h"

#include <climits>
#include <cstring>

#include "sql/collation/collation_catalog.h"
#include "engine/value.h"

namespace tabulon::sql {
namespace {

__extension__ typedef unsigned __int128 Wide;

// The two halves of a 128-bit product, folded: every bit of a reaches every
// bit of the result.
uint64_t fold(uint64_t a, uint64_t b) {
  const Wide r = static_cast<Wide>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace

// Eight bytes a step, each folded in by one multiply: a few cycles for the
// short texts and sort keys a grouping hashes.
uint64_t hash_bytes(const void *data, size_t size) {
  const auto *p = static_cast<const unsigned char *>(data);
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(size) * 0xBF58476D1CE4E5B9ull);
  size_t n = size;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = fold(h ^ w, 0xBF58476D1CE4E5B9ull);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  return fold(h ^ tail, 0x94D049BB133111EBull);
}

CollationKey::~CollationKey() {
  if (collator_) ucol_close(collator_);
}

bool CollationKey::open(const CollationInfo &info, std::string *error) {
  if (collator_) ucol_close(collator_);
  collator_ = open_equal_collator(info, error);
  return collator_ != nullptr;
}

void CollationKey::sort_key(std::string_view utf8, std::string *out) {
  // ICU's keys hold no zero byte before their end: the mark sorts first.
  auto bytes = [&] {
    out->assign(1, '\0');
    out->append(utf8.data(), utf8.size());
  };
  if (utf8.size() > INT_MAX / 2) return bytes();
  if (utf16_.size() < utf8.size()) utf16_.resize(utf8.size());
  const auto units = static_cast<int32_t>(utf8_to_utf16_into(utf8, utf16_.data()));
  if (out->size() < 64) out->resize(64);
  for (;;) {
    const int32_t n = ucol_getSortKey(collator_, reinterpret_cast<const UChar *>(utf16_.data()), units,
                                      reinterpret_cast<uint8_t *>(out->data()), static_cast<int32_t>(out->size()));
    if (n <= 0) return bytes();
    if (static_cast<size_t>(n) <= out->size()) {
      out->resize(static_cast<size_t>(n) - 1);
      return;
    }
    out->resize(static_cast<size_t>(n) * 2);
  }
}

uint64_t CollationKey::hash(std::string_view utf8) {
  if (utf8.size() > INT_MAX / 2) return hash_bytes(utf8.data(), utf8.size()) ^ 0x5EEDu;
  if (utf16_.size() < utf8.size()) utf16_.resize(utf8.size());
  const auto units = static_cast<int32_t>(utf8_to_utf16_into(utf8, utf16_.data()));
  if (key_.size() < 64) key_.resize(64);
  for (;;) {
    // The length of the whole key with its terminating zero, also when it
    // did not fit.
    const int32_t n = ucol_getSortKey(collator_, reinterpret_cast<const UChar *>(utf16_.data()), units,
                                      reinterpret_cast<uint8_t *>(key_.data()),
                                      static_cast<int32_t>(key_.size()));
    if (n <= 0) return 0;  // ICU could not make one: every such text in one bucket, told apart by compare
    if (static_cast<size_t>(n) <= key_.size()) return hash_bytes(key_.data(), static_cast<size_t>(n) - 1);
    key_.resize(static_cast<size_t>(n) * 2);
  }
}

}  // namespace tabulon::sql
