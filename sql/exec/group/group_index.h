// The hash index of every grouping table (GROUP BY, DISTINCT, the DISTINCT
// aggregates), whatever its keys are hashed by: exact bytes, or sort keys
// under a collation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "sql/common/large_block.h"
#include "sql/common/slot.h"

namespace tabulon::sql {

// The hash of a grouping key of width values: text_hash(column, text) hashes
// a text (its bytes, or its sort key under a collation); NULLs and numbers
// hash alike in every table, equal numbers alike whatever their type.
template <typename TextHash>
uint64_t key_hash(const Slot *key, size_t width, TextHash text_hash) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < width; ++i) {
    const Slot &s = key[i];
    uint64_t v;
    switch (s.type) {
      case ValueType::Null: v = 0x51ED27u; break;
      case ValueType::Integer:
      case ValueType::Real: v = number_hash_bits(s.type, s.integer, s.real) * 0xFF51AFD7ED558CCDull; break;
      default: v = text_hash(i, s.text) ^ 0x2545F4914F6CDD1Dull; break;
    }
    h = (h ^ v) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  return h;
}

// Open addressing from a key's hash to the entries of that hash, eight
// bytes a bucket (the hash's high half as a tag, the entry), in one block: a
// probe is one random read. The same high half places it among any number
// of buckets (not only powers of two), so that the table grows by half and
// stays between half and three quarters full (about 13 bytes an entry
// rather than 21), and grows from its tags alone: no table keeps its
// entries' hashes for it. Entries of one bucket's neighbourhood have
// neighbouring tags, which still tell all but a few in 2^32 apart.
class GroupIndex {
 public:
  template <typename Equal>
  size_t find(uint64_t h, Equal equal) const {
    if (size_ == 0) return SIZE_MAX;
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = home(h);; i = next(i)) {
      const Bucket &b = buckets_[i];
      if (b.entry == 0) return SIZE_MAX;
      if (b.tag == tag && equal(b.entry - 1)) return b.entry - 1;
    }
  }
  void insert(uint64_t h, size_t entry) {
    if (!buckets_ || (size_ + 1) * 4 > count_ * 3) grow();
    place(h, entry);
    ++size_;
  }
  size_t size() const { return size_; }
  // Room for n entries before any growth, for a table that knows its most:
  // growing copies the buckets, and the old and the new are held at once.
  // Only while empty.
  void reserve(size_t n) {
    if (size_ != 0 || n * 4 <= count_ * 3) return;
    const size_t count = std::max<size_t>(64, n + n / 3 + 1);
    buckets_ = allocate_large_block<Bucket>(count);
    std::fill(buckets_.get(), buckets_.get() + count, Bucket{0, 0});
    count_ = count;
  }
  // Asks for the bucket where a look-up of h starts, ahead of the look-up,
  // so that a run of look-ups over a table larger than the cache waits for
  // several buckets at once.
  void prefetch(uint64_t h) const {
    if (buckets_) __builtin_prefetch(&buckets_[home(h)]);
  }
  // The first entry whose bucket holds h's part of the hash, which find()
  // will most likely answer, or SIZE_MAX: for asking for that entry's data
  // ahead too.
  size_t likely(uint64_t h) const {
    if (size_ == 0) return SIZE_MAX;
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = home(h);; i = next(i)) {
      const Bucket &b = buckets_[i];
      if (b.entry == 0) return SIZE_MAX;
      if (b.tag == tag) return b.entry - 1;
    }
  }
  // No entries, the buckets kept.
  void clear() {
    if (buckets_) std::fill(buckets_.get(), buckets_.get() + count_, Bucket{0, 0});
    size_ = 0;
  }

 private:
  struct Bucket {
    uint32_t tag;
    uint32_t entry;  // index + 1; 0 is empty
  };
  size_t home(uint64_t h) const {
    return static_cast<size_t>(((h >> 32) * count_) >> 32);
  }
  size_t next(size_t i) const { return i + 1 == count_ ? 0 : i + 1; }
  void place(uint64_t h, size_t entry) {
    size_t i = home(h);
    while (buckets_[i].entry != 0) i = next(i);
    buckets_[i] = Bucket{static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(entry + 1)};
  }
  void grow() {
    const size_t oldCount = buckets_ ? count_ : 0;
    LargeBlock<Bucket> old = std::move(buckets_);
    const size_t n = oldCount == 0 ? 64 : oldCount + oldCount / 2;
    buckets_ = allocate_large_block<Bucket>(n);
    std::fill(buckets_.get(), buckets_.get() + n, Bucket{0, 0});
    count_ = n;
    for (size_t i = 0; i < oldCount; ++i) {
      if (old[i].entry == 0) continue;
      place(static_cast<uint64_t>(old[i].tag) << 32, old[i].entry - 1);
    }
  }
  LargeBlock<Bucket> buckets_;
  size_t count_ = 0;  // buckets
  size_t size_ = 0;
};

}  // namespace tabulon::sql
