// ORDER BY on a pool of worker connections. The records come in input
// order, a chunk's at a time, held once (held_rows.h) by the worker that made
// them; each run of consecutive chunks, as soon as it has enough rows, is
// sorted on a worker through that worker's own collators, while the source
// is still being read. At the end the runs are merged in slices
// that sampled rows cut at the same place of the merged order, each slice on
// a worker, and the slices are emitted in order as they are done, only a
// few merged ahead of the emitter. Ties go to the earlier run, so the order
// is the one a stable sort of all rows on one thread gives.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql/exec/pipeline/pool_workers.h"
#include "sql/exec/pipeline/row_window.h"
#include "sql/exec/order/held_rows.h"
#include "sql/parallel/task_queue.h"
#include "sql/plan/plan.h"
#include "sql/exec/order/sorted_runs.h"
#include "sql/exec/order/spilled_runs.h"

namespace tabulon::sql {

class ParallelOrder {
 public:
  // workers[w]: the statement as bound on the queue's worker w; chunks hold
  // up to chunkRows rows. The queue must outlive the tasks given to it: let
  // it go first.
  ParallelOrder(Plan &plan, const std::vector<Plan *> &workers, TaskQueue &queue, size_t chunkRows);
  // Waits for the tasks it gave the queue, which may outlive it.
  ~ParallelOrder();
  ParallelOrder(const ParallelOrder &) = delete;
  ParallelOrder &operator=(const ParallelOrder &) = delete;

  // Holds a chunk's rows, as held records of the plan's width; their texts
  // (textBytes of them, for the memory budget) must stay where they are
  // until the rows are emitted, or until an add() answers *spilled: every
  // row held so far is then written to a temporary file, and the texts of
  // all the chunks added may go. False with *error when a spill fails or the
  // budget cannot hold even one chunk.
  bool add(LargeBlock<Held> records, size_t rows, size_t textBytes, bool *spilled, std::string *error);
  // Work not yet begun is skipped: the statement ends.
  void cancel() { cancelled_ = true; }
  // Sorts what is left, merges, and hands the rows in order to window until
  // it is full. False with *error on a failure (a collation gone, out of
  // memory, an interrupt).
  bool finish(RowWindow &window, std::string *error);

 private:
  // Rows a run waits for. Smaller runs than on one thread: the sorting
  // starts sooner while the source is read, the last run is sorted sooner
  // after it, and fewer runs' converted forms are held at once on all the
  // workers.
  static constexpr size_t kRunRows = 16384;

  struct Run {
    SortedRun sorted;
    bool done = false;  // under the queue's mutex
  };
  struct Slice {
    std::vector<uint32_t> rows;
    bool done = false;
  };

  // The keys as bound on the connection the task runs on.
  const std::vector<SortKey> &keys_of(size_t worker) const;
  void sort_waiting_blocks();
  // The runs sorted so far: false with *error when a task failed.
  bool await_runs(std::string *error);
  // Every row held written out as one run, merged on this thread.
  bool spill(std::string *error);
  void fail(const std::string &message);
  void merge_slice(size_t p, size_t worker, Slice &slice);
  bool emit_slice(const Slice &slice, RowWindow &window, std::string *error);

  Plan &plan_;
  const std::vector<Plan *> &workers_;
  TaskQueue &queue_;
  HeldRows rows_;
  size_t runRows_;
  size_t sorted_ = 0;  // blocks given to a worker
  size_t waiting_ = 0;  // rows in the blocks after those
  std::deque<Run> runs_;
  std::atomic<bool> cancelled_{false};
  std::mutex errorMutex_;
  std::string error_;  // the first failure of a task

  // The merge: the runs, where the slices start and end, the slices.
  std::vector<SortedRun> merging_;
  std::vector<RunPlace> splitters_;
  std::deque<Slice> slices_;
  std::vector<Slot> record_;
  // Under a memory budget: what is held, and the runs written out.
  MemoryReservation memory_;
  size_t textBytes_ = 0;
  std::unique_ptr<SpilledRuns> spilled_;
};

}  // namespace tabulon::sql
