// ORDER BY as one operator over the records a statement makes, in the order
// they come: each record held (local state: runs of held rows), the runs
// sorted and merged (combine), the rows handed in order to the row window
// until it is full (finalize). On one thread a Sorter does all three; a
// grouped statement's records, when the physical chooser says so, are sorted
// in runs on the workers and merged there (ParallelOrder), as a pooled scan's
// are.
#pragma once

#include <memory>
#include <string>

#include "sql/common/slot.h"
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
  // Sorts, merges and hands the rows in order to window until it is full.
  // False with *error on a failure (a collation gone, an interrupt).
  bool finish(RowWindow &window, std::string *error);

 private:
  std::unique_ptr<Sorter> sorter_;
  std::unique_ptr<PooledSort> pooled_;
};

}  // namespace tabulon::sql
