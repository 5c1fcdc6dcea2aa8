// Groups rows by a key under collations whose collators we can open
// ourselves (see collation_key.h): in linear time, with no ordering. A key
// not seen before in its exact bytes is hashed by the sort keys of its
// collated columns; a group with the same hash is its group when the
// collations' compare callbacks say the texts are equal (a hash collision
// is then told apart, and a merge is always the callbacks' own equality).
// Identical bytes are equal under every collation, so rows that repeat an
// exact key cost one look-up by their bytes and no collator.
//
// Groups are numbered in the order of their first row and keep that row's
// values as their key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collation_key.h"
#include "key_table.h"
#include "slot.h"
#include "text_order.h"

namespace tabulon::sql {

// One key column: its order, and for a collation, a collator of one's own
// equal to it (null for byte order).
struct GroupColumn {
  TextOrder *order = nullptr;
  CollationKey *key = nullptr;
};

// The hash of a key under its columns: equal keys hash the same on every
// thread whose collators are equal.
uint64_t group_hash(const Slot *key, const std::vector<GroupColumn> &columns);
// Whether two keys are equal under their columns' orders (bytes, or the
// collation's compare callback when the bytes differ).
bool same_group(const Slot *a, const Slot *b, const std::vector<GroupColumn> &columns);

// Open addressing from a key's hash to the groups of that hash.
class GroupIndex {
 public:
  GroupIndex() : buckets_(64) {}
  // The group of hash h for which equal(group) holds, or SIZE_MAX.
  template <typename Equal>
  size_t find(uint64_t h, Equal equal) const {
    const size_t mask = buckets_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      const Bucket &b = buckets_[i];
      if (b.group == 0) return SIZE_MAX;
      if (b.hash == h && equal(b.group - 1)) return b.group - 1;
    }
  }
  void insert(uint64_t h, size_t group);

 private:
  struct Bucket {
    uint64_t hash = 0;
    uint64_t group = 0;  // index + 1; 0 is empty
  };
  void place(const Bucket &b);
  std::vector<Bucket> buckets_;
  size_t used_ = 0;
};

class CollatedGroups {
 public:
  // The columns' orders and collators must outlive the table.
  explicit CollatedGroups(std::vector<GroupColumn> columns);
  CollatedGroups(const CollatedGroups &) = delete;
  CollatedGroups &operator=(const CollatedGroups &) = delete;

  // As KeyTable's: the group of probe, made when there is none yet.
  bool find_or_insert(const Slot *probe, size_t *group, bool *inserted, std::string *error);
  size_t size() const { return groupVariant_.size(); }
  size_t width() const { return columns_.size(); }
  const Slot *key(size_t group) const { return exact_.key(groupVariant_[group]); }
  uint64_t hash(size_t group) const { return groupHash_[group]; }

 private:
  static std::vector<TextOrder *> byte_orders(std::vector<TextOrder> &orders);

  std::vector<GroupColumn> columns_;
  std::vector<TextOrder> bytes_;  // byte order for each column, for exact_
  KeyTable exact_;                // the exact forms; its groups are the variants
  std::vector<uint32_t> variantGroup_;
  std::vector<uint32_t> groupVariant_;  // the variant of each group's first row
  std::vector<uint64_t> groupHash_;
  GroupIndex index_;
};

}  // namespace tabulon::sql
