// OFFSET and LIMIT at the end of every statement's pipeline, on one thread
// or on the pool: the rows a statement emits, in order, to its sink.
#pragma once

#include <cstdint>

#include "sql/output/sink.h"
#include "sql/plan/plan.h"

namespace tabulon::sql {

// OFFSET and LIMIT over the rows a statement emits, in order: what both the
// single-threaded row loop and the pool's in-order emitter hand to the sink.
class RowWindow {
 public:
  RowWindow(const Plan &plan, RowSink &sink)
      : limit_(plan.limit), offset_(plan.offset), outputs_(plan.outputs), sink_(sink) {}
  // Every row of outputs values, for an operator that reads its own rows
  // back through a sort.
  RowWindow(RowSink &sink, size_t outputs) : outputs_(outputs), sink_(sink) {}
  bool full() const { return limit_ >= 0 && emitted_ >= limit_; }
  void emit(const Slot *record) {
    if (skipped_ < offset_) {
      ++skipped_;
      return;
    }
    if (full()) return;
    sink_.row(record, outputs_);
    ++emitted_;
  }

 private:
  int64_t limit_ = -1;
  int64_t offset_ = 0;
  size_t outputs_;
  RowSink &sink_;
  int64_t skipped_ = 0;
  int64_t emitted_ = 0;
};

}  // namespace tabulon::sql
