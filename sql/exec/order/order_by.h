// ORDER BY as one operator over the records a statement makes, in the order
// they come: each record held (local state: runs of held rows), the runs
// sorted and merged (combine), the rows handed in order to the row window
// until it is full (finalize). On one thread a Sorter does all three (for a
// LIMIT, keeping only the best rows); when the physical chooser says so, the
// records are sorted in runs on the workers and merged there
// (ParallelOrder): a grouped statement's copied here into held blocks, a
// pooled scan's held by the workers that made them (add_held).
#pragma once

#include <memory>
#include <string>

#include "sql/common/slot.h"
#include "sql/exec/order/held_rows.h"
#include "sql/exec/pipeline/pool_workers.h"
#include "sql/exec/pipeline/row_window.h"
#include "sql/plan/plan.h"

namespace tabulon::sql {

class PooledSort;
class Sorter;

class OrderBy {
 public:
  // workers: null, or the pool the chooser asked for.
  OrderBy(Plan &plan, const GroupSortWorkers *workers);
  ~OrderBy();
  OrderBy(const OrderBy &) = delete;
  OrderBy &operator=(const OrderBy &) = delete;

  // Keeps a copy of the record (the plan's record width). False with *error
  // when the memory budget cannot hold it.
  bool add(const Slot *record, std::string *error);
  // A pooled scan's records: held on the workers, a chunk's block at a time.
  bool holds_chunks() const { return holdsChunks_; }
  // When holds_chunks(): rows records held, whose texts (textBytes of them)
  // stay where they are until the rows are emitted or *spilled is answered
  // (see ParallelOrder::add).
  bool add_held(LargeBlock<Held> records, size_t rows, size_t textBytes, bool *spilled, std::string *error);
  // Sorts, merges and hands the rows in order to window until it is full.
  // False with *error on a failure (a collation gone, an interrupt).
  bool finish(RowWindow &window, std::string *error);

 private:
  std::unique_ptr<Sorter> sorter_;
  std::unique_ptr<PooledSort> pooled_;
  bool holdsChunks_ = false;
};

}  // namespace tabulon::sql
