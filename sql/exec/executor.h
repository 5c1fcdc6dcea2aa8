// Runs a plan: pulls batches from its source through filter, grouping,
// distinct, sort and limit into a sink. Only ORDER BY, DISTINCT and GROUP BY
// hold rows; everything else streams.
#pragma once

#include <string>
#include <vector>

#include "sql/plan/plan.h"
#include "sql/output/sink.h"

namespace tabulon::sql {

class TaskQueue;

// OFFSET and LIMIT over the rows a statement emits, in order: what both the
// single-threaded row loop and the pool's in-order emitter hand to the sink.
class RowWindow {
 public:
  RowWindow(const Plan &plan, RowSink &sink) : plan_(plan), sink_(sink) {}
  bool full() const { return plan_.limit >= 0 && emitted_ >= plan_.limit; }
  void emit(const Slot *record) {
    if (skipped_ < plan_.offset) {
      ++skipped_;
      return;
    }
    if (full()) return;
    sink_.row(record, plan_.outputs);
    ++emitted_;
  }

 private:
  const Plan &plan_;
  RowSink &sink_;
  int64_t skipped_ = 0;
  int64_t emitted_ = 0;
};

// Workers that GROUP BY may run on: the queue they serve, and for each the
// statement's grouping key orders as bound on its connection, and the whole
// statement bound there (empty: the workers only sort groups).
struct GroupSortWorkers {
  TaskQueue *tasks = nullptr;
  std::vector<std::vector<TextOrder *>> key_orders;
  std::vector<Plan *> plans;
  size_t chunk_rows = 8192;  // source rows a worker groups at a time
};

// False with *error on a failure; the rows handed to the sink before it stay
// handed. An error raised by a source row ends with " (line N of 'path')".
bool run_plan(Plan &plan, RowSink &sink, std::string *error, const GroupSortWorkers *workers = nullptr);

}  // namespace tabulon::sql
