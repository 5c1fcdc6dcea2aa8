// ORDER BY on one thread: holds the rows to sort, each text once (in large
// blocks, a sort key that is also an output column sharing its text) and
// each value as a small fixed record, and sorts them stably in runs that are
// merged afterwards (sorted_runs.h), whose collated texts are converted a
// run at a time.
//
// Under a memory budget, what it holds when the budget is spent is sorted
// and written out as one run of a temporary file (spilled_runs.h), and the
// end merges those runs. Under a LIMIT it holds no more than about twice
// the rows that can be printed: when it has that many it keeps the best and
// lets the rest go, and from then on holds only rows better than the worst
// of those.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/common/memory_budget.h"
#include "sql/common/slot.h"
#include "sql/common/text_store.h"
#include "sql/exec/order/held_rows.h"
#include "sql/exec/order/row_order.h"
#include "sql/exec/order/sorted_runs.h"
#include "sql/exec/order/spilled_runs.h"
#include "sql/exec/pipeline/row_window.h"

namespace tabulon::sql {

struct SortBounds {
  MemoryBudget *budget = nullptr;  // null: none
  std::string temp_directory;  // where spilled runs go
  // Rows that can be printed (OFFSET plus LIMIT): SIZE_MAX for all.
  size_t keep = SIZE_MAX;
};

class Sorter {
 public:
  // runRows: rows per sorted run (0: the default).
  Sorter(size_t width, const std::vector<SortKey> &keys, size_t runRows = 0, SortBounds bounds = {});
  // Keeps a copy of width values. False with *error when the budget cannot
  // hold even this one row, or a spill fails.
  bool add(const Slot *row, std::string *error);
  // Sorts, merges and hands the rows in order to window until it is full.
  // False with *error on a failure (a collation gone, a spill, an interrupt).
  bool finish(RowWindow &window, std::string *error);

  // The bytes held in memory now, as the budget counts them.
  size_t held_bytes() const;
  // What is held written out as a run, and the memory let go: the budget
  // has it back for the operators after this one, which run while this
  // sort's runs are merged from their files.
  bool spill(std::string *error);

 private:
  // Sorts what is held; next_row() then gives it in order.
  bool sort(std::string *error);
  // The next row in sorted order (each once, from the first), valid until
  // the next call. The runs are merged as the rows are taken, so that a
  // LIMIT leaves the rest of the merge undone.
  const Slot *next_row();
  // Only the best keep rows are held on.
  bool prune(std::string *error);
  // What is held written out as a run, for more rows to come: the blocks
  // stay to be filled again, and stay counted in the budget.
  bool write_run(std::string *error);
  void start_afresh();

  const std::vector<SortKey> &keys_;
  RowOrder compare_;
  size_t blockRows_;
  HeldRows rows_;
  std::vector<SortedRun> runs_;
  std::unique_ptr<RunMerger> merger_;
  std::vector<Slot> scratch_;
  TextStore texts_;
  SortBounds bounds_;
  size_t pruneAt_ = SIZE_MAX;  // rows at which prune() runs
  // After a prune that kept a full LIMIT's rows: the last of them is the
  // one a new row must beat to be held at all.
  bool hasCutoff_ = false;
  std::vector<Held> incoming_;
  MemoryReservation memory_;
  std::unique_ptr<SpilledRuns> spilled_;
};

}  // namespace tabulon::sql
