// DISTINCT over the records a statement makes, taken in their order: each
// record is kept when no record before it was equal. When the physical
// chooser says so (collations we can open collators of our own for), equal
// records are found by the hash of their sort keys, as GROUP BY finds them;
// otherwise through a KeyTable.
//
// Under a memory budget the records kept are counted against it; past
// their share the table is frozen (see GroupBy): a record equal to one kept
// is dropped, and any other waits in the overflow, a sort by the records'
// values that spills to temporary files. finish() then hands out the first
// of each run of equal records there in their input order, all after the
// records first() passed, whose first rows came before the freeze.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql/exec/group/collated_groups.h"
#include "sql/collation/collation_key.h"
#include "sql/common/memory_budget.h"
#include "sql/exec/group/key_table.h"
#include "sql/plan/plan.h"

namespace tabulon::sql {

class DistinctRows {
 public:
  // The plan's DISTINCT orders (and its collations) must outlive this.
  explicit DistinctRows(Plan &plan);
  ~DistinctRows();
  DistinctRows(const DistinctRows &) = delete;
  DistinctRows &operator=(const DistinctRows &) = delete;
  // Before the first record: false with *error when a collation is gone or
  // a collator does not open.
  bool open(std::string *error);

  // Whether record (the plan's outputs first) is the first of its equal
  // records so far. False with *error when a collation is gone, or (see
  // statement_failed()) the budget or a temporary file fails. Once the
  // table is frozen a record may be answered false and kept for finish().
  bool first(const Slot *record, bool *isFirst, std::string *error);
  // After the last record: the records kept in the overflow that are the
  // first of their equal ones, in input order, each to take (which answers
  // false to stop: *error set on a failure, else no more are wanted).
  bool finish(const std::function<bool(const Slot *)> &take, std::string *error);
  // Every new record is kept in memory, none in the overflow (for a
  // caller that emits records as they come and never calls finish()).
  void hold_all() { memory_.attach(nullptr); }
  // The last failure was the statement's, not the record's.
  bool statement_failed() const { return statementFailed_; }

  // What first() works out of a record before it looks, made ahead on a
  // worker: its hashes, a sort key's among them.
  struct Hashes {
    uint64_t exact = 0;  // of the bytes
    uint64_t key = 0;    // under the collations
  };
  // A worker's means of making them, with collators of its own.
  class Hasher {
   public:
    void hash(const Slot *record, Hashes *out);

   private:
    friend class DistinctRows;
    const KeyTable *table_ = nullptr;  // else the columns' hashes
    std::vector<std::unique_ptr<CollationKey>> keys_;
    std::vector<TextOrder> byteOrders_;
    std::vector<GroupColumn> bytes_, columns_;
  };
  // Whether a record's hashes can be made apart from this table: not for a
  // collation compared only through its callback.
  bool hashes_apart() const { return sortKeys_ || !collated_; }
  // Null with *error when a collator does not open.
  std::unique_ptr<Hasher> hasher(std::string *error) const;
  // Not under a memory budget that may freeze the table (for the pool,
  // whose records do not wait).
  bool first(const Slot *record, const Hashes &hashes, bool *isFirst, std::string *error);
  void prefetch(const Hashes &hashes) const {
    if (sortKeys_) {
      sortKeys_->prefetch(hashes.exact);
    } else {
      table_->prefetch(hashes.exact);
    }
  }

 private:
  struct Spill;
  size_t make_room(const Slot *record);
  bool to_overflow(const Slot *record, std::string *error);

  Plan &plan_;
  MemoryReservation memory_;
  size_t heldBytes_ = 0;
  bool frozen_ = false;
  bool statementFailed_ = false;
  uint64_t ordinal_ = 0;  // records seen
  std::unique_ptr<Spill> spill_;
  std::vector<const CollationInfo *> infos_;  // per column, null for bytes
  bool collated_ = false;                     // some column is not in byte order
  std::vector<std::unique_ptr<CollationKey>> keys_;
  std::unique_ptr<CollatedGroups> sortKeys_;
  std::unique_ptr<KeyTable> table_;
};

}  // namespace tabulon::sql
