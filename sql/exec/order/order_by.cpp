#include "sql/exec/order/order_by.h"

#include <algorithm>

#include "sql/common/text_store.h"
#include "sql/exec/order/held_rows.h"
#include "sql/exec/order/parallel_order.h"
#include "sql/exec/order/sorter.h"
#include "sql/exec/pipeline/statement_control.h"

namespace tabulon::sql {

// ORDER BY on the workers: a grouped statement's records held here in blocks
// (their texts copied, since a record's values may view storage that its
// next evaluation overwrites), a pooled scan's in the blocks its workers
// made; sorted in runs and merged.
class PooledSort {
 public:
  PooledSort(Plan &plan, const GroupSortWorkers &workers)
      : width_(plan.record.size()),
        // Rows of many columns come in fewer rows per block, as HeldRows holds them.
        blockRows_(HeldRows::rows_within(width_, workers.chunk_rows)),
        order_(plan, workers.plans, *workers.tasks, blockRows_) {}

  bool add(const Slot *record, std::string *error) {
    if (!block_) block_ = allocate_large_block<Held>(blockRows_ * width_);
    Held *out = block_.get() + rows_ * width_;
    for (size_t i = 0; i < width_; ++i) {
      Slot s = record[i];
      if (s.type == ValueType::Text) s = Slot::of_text(texts_.add(s.text), true);
      out[i] = hold(s);
    }
    if (++rows_ == blockRows_) return flush(error);
    return true;
  }
  bool add_held(LargeBlock<Held> records, size_t rows, size_t textBytes, bool *spilled, std::string *error) {
    return order_.add(std::move(records), rows, textBytes, spilled, error);
  }
  bool finish(RowWindow &window, std::string *error) {
    return flush(error) && order_.finish(window, error);
  }
  // Work not yet begun is skipped.
  void cancel() { order_.cancel(); }

 private:
  bool flush(std::string *error) {
    if (rows_ == 0) return true;
    bool spilled;
    const size_t textBytes = texts_.used_units() - textsHanded_;
    textsHanded_ = texts_.used_units();
    if (!order_.add(std::move(block_), rows_, textBytes, &spilled, error)) return false;
    rows_ = 0;
    if (spilled) {
      texts_ = TextStore();
      textsHanded_ = 0;
    }
    return true;
  }
  size_t textsHanded_ = 0;  // of texts_, counted in a block handed to order_
  const size_t width_;
  const size_t blockRows_;
  TextStore texts_;  // before order_: its tasks read the texts until it goes
  ParallelOrder order_;
  LargeBlock<Held> block_;
  size_t rows_ = 0;
};

OrderBy::OrderBy(Plan &plan, const GroupSortWorkers *workers) {
  const PhysicalPlan &physical = plan.physical;
  holdsChunks_ = workers && physical.execution == Execution::PooledScan && !physical.top_n;
  if (workers && ((plan.grouped && physical.sort_groups_on_workers) || holdsChunks_)) {
    pooled_ = std::make_unique<PooledSort>(plan, *workers);
  } else {
    SortBounds bounds;
    bounds.budget = plan.memory;
    bounds.temp_directory = plan.temp_directory;
    if (plan.limit >= 0) bounds.keep = static_cast<size_t>(plan.limit) + static_cast<size_t>(std::max<int64_t>(0, plan.offset));
    sorter_ = std::make_unique<Sorter>(plan.record.size(), plan.order_by, plan.sort_run_rows, std::move(bounds));
  }
}

// Once the statement ends, sorts and merges still queued are of no use.
OrderBy::~OrderBy() {
  if (pooled_) pooled_->cancel();
}

bool OrderBy::add(const Slot *record, std::string *error) {
  if (pooled_) return pooled_->add(record, error);
  return sorter_->add(record, error);
}

bool OrderBy::add_held(LargeBlock<Held> records, size_t rows, size_t textBytes, bool *spilled, std::string *error) {
  return pooled_->add_held(std::move(records), rows, textBytes, spilled, error);
}

bool OrderBy::finish(RowWindow &window, std::string *error) {
  if (pooled_) return pooled_->finish(window, error);
  return sorter_->finish(window, error);
}

}  // namespace tabulon::sql
