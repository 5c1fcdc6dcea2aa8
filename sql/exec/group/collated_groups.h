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

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/collation/collation_key.h"
#include "sql/exec/group/group_index.h"
#include "sql/exec/group/key_variants.h"
#include "sql/exec/group/mostly_identity.h"
#include "sql/exec/group/repeat_window.h"
#include "sql/common/large_block.h"
#include "sql/common/text_store.h"
#include "sql/common/slot.h"
#include "sql/collation/text_order.h"

namespace tabulon::sql {

// One key column: its order, and for a collation, a collator of one's own
// equal to it (null for byte order).
struct GroupColumn {
  TextOrder *order = nullptr;
  CollationKey *key = nullptr;
};

// A key's columns: column c in orders[c], with a collator of one's own for
// each infos[c] that is not null, opened into *keys (which must outlive the
// columns). False with *error when one does not open.
bool open_group_columns(const std::vector<TextOrder *> &orders, const std::vector<const CollationInfo *> &infos,
                        std::vector<std::unique_ptr<CollationKey>> *keys, std::vector<GroupColumn> *columns,
                        std::string *error);

// The hash of a key under its columns: equal keys hash the same on every
// thread whose collators are equal.
uint64_t group_hash(const Slot *key, const std::vector<GroupColumn> &columns);
// Whether two keys are equal under their columns' orders (bytes, or the
// collation's compare callback when the bytes differ).
bool same_group(const Slot *a, const Slot *b, const std::vector<GroupColumn> &columns);

class CollatedGroups {
 public:
  // The columns' orders and collators must outlive the table.
  explicit CollatedGroups(std::vector<GroupColumn> columns);
  CollatedGroups(const CollatedGroups &) = delete;
  CollatedGroups &operator=(const CollatedGroups &) = delete;

  // As KeyTable's: the group of probe, made when there is none yet.
  bool find_or_insert(const Slot *probe, size_t *group, bool *inserted, std::string *error);
  // The same with the probe's two hashes made beforehand, on any thread
  // whose collators equal this table's: group_hash() of the probe in byte
  // order, and under the columns.
  void find_or_insert(const Slot *probe, uint64_t exactHash, uint64_t keyHash, size_t *group, bool *inserted);
  // In a frozen table, from any thread: the group of probe, or SIZE_MAX,
  // with its hash in byte order made beforehand, and its hash under the
  // collations (when its bytes are new) and its equality made through
  // columns, the caller's orders and collators (equal to the table's; those
  // keep buffers of their own and are one-thread objects).
  // scratch: room for width() values, the caller's (threads look up at once).
  size_t find(const Slot *probe, uint64_t exactHash, const std::vector<GroupColumn> &columns, Slot *scratch) const;
  // Asks for the bucket a look-up of the bytes' hash starts at, ahead of it.
  void prefetch(uint64_t exactHash) const { variants_.prefetch(exactHash); }
  // As KeyTable::freeze(): no group is made from now on, and a key that
  // has none is answered with SIZE_MAX.
  void freeze() { frozen_ = true; }
  const std::vector<GroupColumn> &columns() const { return columns_; }
  size_t size() const { return groupVariant_.size(); }
  size_t width() const { return columns_.size(); }
  const Slot *key(size_t group) const { return variants_.at(groupVariant_[group]); }

 private:
  size_t find_or_make_group(const Slot *probe, uint64_t keyHash, bool *inserted);
  void count_row(bool repeat);
  // What both forms of find_or_insert do; keyHash() gives the hash under
  // the columns, made only when needed.
  template <typename KeyHash>
  void find_or_insert_with(const Slot *probe, uint64_t exactHash, KeyHash keyHash, size_t *group, bool *inserted);

  std::vector<GroupColumn> columns_;
  std::vector<GroupColumn> bytes_;       // the same columns in byte order
  std::vector<TextOrder> byteOrders_;
  // Every exact form kept, the group it is in, and the index by its bytes.
  KeyVariants variants_;
  MostlyIdentity groupVariant_;  // the variant of each group's first row
  GroupIndex groups_;  // by the collation key
  // While nearly every row brings bytes not seen before, the look-up by
  // bytes finds nothing and only costs a random read: rows then go straight
  // to the collation key (a repeat still finds its group there, by its
  // bytes before any collator call), and only a group's first variant is
  // kept. Counted over windows of rows; the look-up by bytes comes back
  // when repeats do.
  bool frozen_ = false;
  RepeatWindow window_{uint64_t{1} << 14};
};

}  // namespace tabulon::sql
