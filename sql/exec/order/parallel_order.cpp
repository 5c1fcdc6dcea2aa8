/*
 * Sorts held rows in background runs and merges them in parallel, row indices standing for the
 * rows throughout. Blocks handed to add() gather until they make a run, which a queued task sorts;
 * when the memory reservation cannot cover what is held, all runs are merged out to spilled
 * storage and the held rows dropped. finish() cuts the sorted runs into slices that tasks merge
 * while the calling thread emits them in order, or, once anything has spilled, spills the rest and
 * emits from there. Tasks report failures through error_.
 */
#include "sql/exec/order/parallel_order.h"

#include <algorithm>
#include <new>

#include "sql/exec/pipeline/statement_control.h"

namespace tabulon::sql {

ParallelOrder::ParallelOrder(Plan &plan, const std::vector<Plan *> &workers, TaskQueue &queue,
                             size_t chunkRows)
    : plan_(plan),
      workers_(workers),
      queue_(queue),
      rows_(plan.record.size(), chunkRows),
      runRows_(plan.sort_run_rows == 0 ? kRunRows : plan.sort_run_rows),
      record_(plan.record.size()),
      memory_(plan.memory) {}

// Queued tasks hold pointers to this object and its runs and slices, so each must be finished
// before the members go; cancelling first lets those not begun skip their work.
ParallelOrder::~ParallelOrder() {
  cancel();
  for (Run &run : runs_) queue_.wait(run.done);
  for (Slice &slice : slices_) queue_.wait(slice.done);
}

const std::vector<SortKey> &ParallelOrder::keys_of(size_t worker) const {
  return worker == SIZE_MAX ? plan_.order_by : workers_[worker]->order_by;
}

void ParallelOrder::fail(const std::string &message) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  if (error_.empty()) error_ = message;
}

bool ParallelOrder::add(LargeBlock<Held> records, size_t rows, size_t textBytes, bool *spilled,
                        std::string *error) {
  *spilled = false;
  if (rows == 0) return true;
  rows_.adopt(std::move(records), rows);
  textBytes_ += textBytes;
  waiting_ += rows;
  // With runs of 100000 rows and blocks of 32768, the fourth block brings waiting_ to 131072 and
  // starts a run of all four.
  if (waiting_ >= runRows_) sort_waiting_blocks();
  // Each row: its values and its index in a sorted run.
  const size_t held = rows_.size() * (rows_.width() * sizeof(Held) + sizeof(uint32_t)) + textBytes_;
  if (memory_.cover(held)) return true;
  // A first block that does not fit alone is an error; once something has spilled, such a block is
  // written out instead.
  if (!spilled_ && rows_.size() == rows) {
    *error = budget_too_small(*plan_.memory);
    return false;
  }
  if (!spill(error)) return false;
  *spilled = true;
  return true;
}

bool ParallelOrder::await_runs(std::string *error) {
  for (Run &run : runs_) queue_.await(run.done, true);
  if (!error_.empty()) {  // the tasks are done: no lock needed
    *error = error_;
    return false;
  }
  return true;
}

bool ParallelOrder::spill(std::string *error) {
  for (const SortKey &k : plan_.order_by) {
    if (!k.order->refresh(error)) return false;
  }
  if (waiting_ > 0) sort_waiting_blocks();
  if (!await_runs(error)) return false;
  if (!spilled_) {
    // An eighth of the reservation within 64 KiB and 1 MiB: 4 MiB held gives 512 KiB. Set at the
    // first spill and kept for later ones.
    spilled_ = std::make_unique<SpilledRuns>(rows_.width(), plan_.order_by, plan_.temp_directory,
                                             std::clamp<size_t>(memory_.held() / 8, 65536, size_t{1} << 20));
  }
  if (rows_.size() > 0) {
    std::vector<RunRange> ranges;
    for (Run &run : runs_) ranges.push_back({run.sorted.rows.get(), run.sorted.rows.get() + run.sorted.size});
    RowOrder order(plan_.order_by);
    RunMerger merger(rows_, order, std::move(ranges));
    if (!spilled_->add_sorted(rows_, merger, error)) return false;
  }
  // Run indices point into rows_, so both go together, and only after the merge has read them.
  // sorted_ must restart at 0 too, or the new blocks would be passed over as already sorted.
  runs_.clear();
  rows_ = HeldRows(rows_.width(), rows_.block_rows());
  sorted_ = 0;
  waiting_ = 0;
  textBytes_ = 0;
  memory_.release();
  return true;
}

// The task reads only the blocks it is given: the main connection goes on
// adding more meanwhile.
void ParallelOrder::sort_waiting_blocks() {
  std::vector<RunPart> parts;
  for (; sorted_ < rows_.blocks(); ++sorted_) {
    parts.push_back({rows_.block(sorted_), rows_.rows_in_block(sorted_), rows_.first_of(sorted_)});
  }
  waiting_ = 0;
  // The task keeps this address while later runs are appended, so runs_ must not move its
  // elements.
  runs_.emplace_back();
  Run *run = &runs_.back();
  queue_.push_background([this, run, parts = std::move(parts)](size_t w) {
    if (!cancelled_) {
      try {
        RowOrder order(keys_of(w));
        sort_run(parts, rows_.width(), order, run->sorted);
      } catch (const std::bad_alloc &) {
        fail("out of memory");
      }
    }
    // Reached after a cancel or a failure as well, since waiters depend on it.
    queue_.finished(run->done);
  });
}

void ParallelOrder::merge_slice(size_t p, size_t worker, Slice &slice) {
  RowOrder order(keys_of(worker));
  merge_slice_into(rows_, merging_, splitters_, p, order, slice.rows);
}

// False when the window is full or on an interrupt (with *error).
bool ParallelOrder::emit_slice(const Slice &slice, RowWindow &window, std::string *error) {
  const size_t width = rows_.width();
  for (const uint32_t r : slice.rows) {
    if (interrupt_requested()) {
      *error = kInterruptedMessage;
      return false;
    }
    const Held *row = rows_.row(r);
    for (size_t c = 0; c < width; ++c) record_[c] = slot_of(row[c]);
    window.emit(record_.data());
    if (window.full()) return false;
  }
  return true;
}

bool ParallelOrder::finish(RowWindow &window, std::string *error) {
  for (const SortKey &k : plan_.order_by) {
    if (!k.order->refresh(error)) return false;
  }
  if (spilled_) {
    // The rest joins the runs written out, and all merge from there.
    if (!spill(error)) return false;
    return spilled_->emit(window, error);
  }
  if (waiting_ > 0) sort_waiting_blocks();
  if (!await_runs(error)) return false;
  for (Run &run : runs_) merging_.push_back(std::move(run.sorted));
  runs_.clear();
  if (merging_.empty()) return true;

  // Slices a few times the threads, so that the slices are about even and
  // the emitter waits little for the next one.
  const size_t threads = queue_.workers() + 1;
  // A single run needs no splitters and becomes one slice.
  if (merging_.size() > 1) {
    RowOrder order(plan_.order_by);
    splitters_ = splitters(rows_, merging_, 4 * threads, order);
  }
  const size_t nSlices = splitters_.size() + 1;
  // With 3 workers, threads is 4 and ahead 8: slices 0 to 7 are queued first, and slice 8 once
  // slice 0 is done.
  const size_t ahead = 2 * threads;
  size_t pushed = 0;
  auto push_up_to = [&](size_t limit) {
    for (; pushed < std::min(limit, nSlices); ++pushed) {
      slices_.emplace_back();
      Slice *slice = &slices_.back();
      const size_t p = pushed;
      queue_.push([this, slice, p](size_t w) {
        if (!cancelled_) {
          try {
            merge_slice(p, w, *slice);
          } catch (const std::bad_alloc &) {
            fail("out of memory");
          }
        }
        queue_.finished(slice->done);
      });
    }
  };
  push_up_to(ahead);
  for (size_t p = 0; p < nSlices; ++p) {
    Slice &slice = slices_[p];
    // Only waited for: emitting is what the merge waits on, not the reverse.
    queue_.wait(slice.done);
    {
      // Later slices may still be merging and call fail(), so the lock is needed here.
      std::lock_guard<std::mutex> lock(errorMutex_);
      if (!error_.empty()) {
        *error = error_;
        cancel();
        return false;
      }
    }
    push_up_to(p + 1 + ahead);
    std::string stop;
    if (!emit_slice(slice, window, &stop)) {
      cancel();
      // An empty stop means the window is full, which is success.
      if (stop.empty()) return true;
      *error = stop;
      return false;
    }
    // Swapping frees the indices' memory, which clear() would keep.
    std::vector<uint32_t>().swap(slice.rows);
  }
  return true;
}

}  // namespace tabulon::sql
