// ORDER BY on one thread: holds the rows to sort, each text once (in large
// blocks, a sort key that is also an output column sharing its text) and
// each value as a small fixed record, and sorts them stably in runs that are
// merged afterwards (sorted_runs.h), whose collated texts are converted a
// run at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/exec/order/held_rows.h"
#include "sql/exec/order/row_order.h"
#include "sql/common/slot.h"
#include "sql/exec/order/sorted_runs.h"
#include "sql/common/text_store.h"

namespace tabulon::sql {

class Sorter {
 public:
  // runRows: rows per sorted run (0: the default).
  Sorter(size_t width, std::vector<SortKey> keys, size_t runRows = 0);
  // Keeps a copy of width values.
  void add(const Slot *row);
  // False with *error when a collation is gone.
  bool sort(std::string *error);
  // The next row in sorted order (each once, from the first), valid until
  // the next call. The runs are merged as the rows are taken, so that a
  // LIMIT leaves the rest of the merge undone.
  const Slot *next_row();

 private:
  std::vector<SortKey> keys_;
  RowOrder compare_;
  HeldRows rows_;
  std::vector<SortedRun> runs_;
  std::unique_ptr<RunMerger> merger_;
  std::vector<Slot> scratch_;
  TextStore texts_;
};

}  // namespace tabulon::sql
