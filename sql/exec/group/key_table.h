// Groups rows by a key of one or more values, under each key column's text
// order: bytes, or a collation's equality, so that with a PRIMARY collation
// 'Müller', 'MULLER' and 'muller' fall into one group. Groups are numbered in
// the order of their first row, and keep that row's values as their key.
//
// Identical bytes are equal under every collation, so a hash of the exact
// bytes answers most rows without the collator; only a key not seen before
// in that exact form is looked up in an ordered index through the
// collation's compare callback. Every text is held once, in large blocks; a
// collation that takes UTF-16 gets each stored key converted once.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sql/common/large_block.h"
#include "sql/common/slot.h"
#include "sql/collation/text_order.h"
#include "sql/collation/value_order.h"
#include "sql/exec/group/mostly_identity.h"
#include "sql/exec/group/repeat_window.h"
#include "sql/common/text_store.h"
#include "sql/exec/group/group_index.h"
#include "sql/exec/group/key_variants.h"

namespace tabulon::sql {

class KeyTable {
 public:
  // One order per key column; they must outlive the table.
  explicit KeyTable(std::vector<TextOrder *> orders);
  KeyTable(const KeyTable &) = delete;
  KeyTable &operator=(const KeyTable &) = delete;

  // The group of probe (width() values), made when there is none yet
  // (*inserted says which). False with *error when a collation is gone.
  bool find_or_insert(const Slot *probe, size_t *group, bool *inserted, std::string *error);
  // The same with the probe's hash() made beforehand (on another thread:
  // hash() reads nothing that changes).
  bool find_or_insert(const Slot *probe, uint64_t h, size_t *group, bool *inserted, std::string *error);
  uint64_t hash(const Slot *key) const;
  // The group of probe by its exact bytes, its hash() made beforehand, or
  // SIZE_MAX: in a frozen table of byte orders, from any thread (it reads
  // nothing that changes).
  size_t find_bytes(const Slot *probe, uint64_t h) const {
    const uint32_t v = find_exact(probe, h);
    return v == kProbe ? SIZE_MAX : variants_.group(v);
  }
  // Asks for the bucket a look-up of h starts at, ahead of it.
  void prefetch(uint64_t h) const {
    variants_.prefetch(h);
  }
  size_t size() const { return groupFirst_.size(); }
  size_t width() const { return orders_.size(); }
  // The values of the group's first row.
  const Slot *key(size_t group) const { return variants_.at(groupFirst_[group]); }
  // The same into out (width() values), for threads that read at once.
  const Slot *key(size_t group, Slot *out) const { return variants_.at(groupFirst_[group], out); }

  // For a caller that merges groups of equal keys afterwards (one sort
  // through the collation), over a table of byte orders only: while nearly
  // every row brings a key not seen before, a row may then be taken as a new
  // group without a look-up, and a key may own several groups. The hash
  // look-up is a random memory access per row that finds nothing in that
  // case; a small filter of hash bits watches for repeats and brings the
  // look-up back when they come.
  void allow_repeated_keys() { mayRepeat_ = !collated_; }

  // From now on no group is made and no new spelling kept (the memory
  // budget is spent): find_or_insert answers SIZE_MAX in *group for a key
  // that has none.
  void freeze();

 private:
  static constexpr uint32_t kProbe = UINT32_MAX;

  struct Less {
    const KeyTable *table;
    bool operator()(uint32_t a, uint32_t b) const { return table->compare_groups(a, b) < 0; }
  };

  uint32_t find_exact(const Slot *probe, uint64_t h) const;
  uint32_t add_variant(const Slot *probe, uint64_t h, uint32_t group);
  size_t new_group(const Slot *probe, uint64_t h, bool indexed);
  bool take_unlooked(uint64_t h);
  void end_window();
  void prepare_probe(const Slot *probe);
  int compare_groups(uint32_t a, uint32_t b) const;

  std::vector<TextOrder *> orders_;
  bool collated_ = false;
  Text16Store texts16_;
  // Every exact form seen, the group it belongs to, and the index by its bytes.
  KeyVariants variants_;
  MostlyIdentity groupFirst_;  // the variant that made each group
  // What the ordered index compares, per group and column, in one place:
  // the value's type and integer, or its text in the form the column's order
  // takes (UTF-16 units for a UTF-16 collation, else the bytes).
  std::vector<KeyForm> forms_;
  std::vector<KeyForm> probeForms_;
  // Taking rows without a look-up (see allow_repeated_keys): the rows of the
  // current window and how many of them made a group (or, unlooked, found
  // their hash bit already set); the filter, one bit per hash.
  static constexpr uint64_t kWindowRows = uint64_t{1} << 16;
  static constexpr unsigned kFilterBitsLog2 = 21;  // 256 KiB: stays in the core's cache
  bool frozen_ = false;
  bool mayRepeat_ = false;
  RepeatWindow window_{kWindowRows};
  uint64_t filterSet_ = 0;
  std::vector<uint64_t> filter_;
  // The probe while the ordered index compares against it.
  const Slot *probe_ = nullptr;
  std::vector<std::u16string> probe16_;
  std::set<uint32_t, Less> ordered_;
  std::set<uint32_t, Less>::iterator hint_;  // where the last probe would go
};

}  // namespace tabulon::sql
