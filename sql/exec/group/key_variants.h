// The store of every grouping table (GROUP BY, DISTINCT, the DISTINCT
// aggregates), whatever its keys are grouped by: each exact form of a key
// that the table keeps (its values, texts copied once into large blocks), the
// group it belongs to and the hash of its bytes, and the hash index by which a
// row that repeats those exact bytes finds its group without a collator.
// Variants are numbered in the order they are stored; the index holds those
// brought into it (index_all), so that a table may take rows unlooked for a
// while and index them later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "sql/collation/collation_key.h"
#include "sql/common/large_block.h"
#include "sql/common/packed_slot.h"
#include "sql/common/slot.h"
#include "sql/common/text_store.h"
#include "sql/exec/group/group_index.h"
#include "sql/exec/group/mostly_identity.h"

namespace tabulon::sql {


class KeyVariants {
 public:
  explicit KeyVariants(size_t width) : width_(width), unpacked_(width) {}
  KeyVariants(const KeyVariants &) = delete;
  KeyVariants &operator=(const KeyVariants &) = delete;

  size_t width() const { return width_; }
  size_t size() const { return size_; }
  // Variant v's values, valid until the next at() (unpacked: the table
  // keeps them in half the room). Into the table's own buffer, so for its
  // owner's thread only.
  const Slot *at(size_t v) const { return at(v, unpacked_.data()); }
  // The same into out (width() values): for threads that read a table at
  // once.
  const Slot *at(size_t v, Slot *out) const {
    const PackedSlot *p = values_.data() + v * width_;
    for (size_t i = 0; i < width_; ++i) out[i] = p[i].slot();
    return out;
  }
  uint32_t group(size_t v) const { return group_[v]; }
  // The hash of variant v's bytes, as every grouping table hashes exact
  // keys (key_hash over hash_bytes): made again when asked for, but for the
  // last one stored.
  uint64_t hash(size_t v) const {
    if (v + 1 == size()) return lastHash_;
    return key_hash(at(v), width_, [](size_t, std::string_view t) { return hash_bytes(t.data(), t.size()); });
  }

  // Stores probe as the next variant, of group, with the hash of its bytes.
  uint32_t store(const Slot *probe, uint64_t hash, uint32_t group) {
    const auto v = static_cast<uint32_t>(size_);
    for (size_t i = 0; i < width_; ++i) {
      Slot s = probe[i];
      if (s.type == ValueType::Text) s = Slot::of_text(texts_.add(s.text), true);
      values_.push_back(PackedSlot::of(s));
    }
    group_.push_back(group);
    ++size_;
    lastHash_ = hash;
    return v;
  }
  // Brings every stored variant into the index.
  void index_all() {
    for (; indexed_ < size_; ++indexed_) index_.insert(hash(indexed_), indexed_);
  }
  // The indexed variant with probe's exact bytes (hash the hash of them), or
  // SIZE_MAX.
  size_t find(const Slot *probe, uint64_t hash) const {
    return index_.find(hash, [&](size_t v) { return exact_equal(values_.data() + v * width_, probe); });
  }
  // Asks for the bucket a look-up of hash starts at, ahead of it.
  void prefetch(uint64_t hash) const { index_.prefetch(hash); }

 private:
  bool exact_equal(const PackedSlot *a, const Slot *b) const {
    for (size_t i = 0; i < width_; ++i) {
      // Numbers by value: 1.0 is 1's group, which keeps the first row's form.
      if (is_number(a[i].type) && is_number(b[i].type)) {
        if (compare_number_parts(a[i].type, a[i].integer, a[i].real, b[i].type, b[i].integer, b[i].real) != 0) {
          return false;
        }
        continue;
      }
      if (a[i].type != b[i].type) return false;
      if (a[i].type == ValueType::Text && std::string_view(a[i].text, a[i].size) != b[i].text) return false;
    }
    return true;
  }

  // One array each, grown by doubling, past 2 MiB in huge pages: a table of
  // millions of variants costs a few hundred page faults, and a small table
  // (one per group under count(DISTINCT …)) stays small.
  const size_t width_;
  TextStore texts_;
  LargeVector<PackedSlot> values_;  // width_ per variant
  mutable std::vector<Slot> unpacked_;  // at()'s
  size_t size_ = 0;
  uint64_t lastHash_ = 0;       // the last variant's whole hash
  MostlyIdentity group_;
  GroupIndex index_;
  size_t indexed_ = 0;  // variants [0, indexed_) are in the index
};

}  // namespace tabulon::sql
