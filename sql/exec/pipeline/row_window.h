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

}  // namespace tabulon::sql
