// What every row loop does with a source row, on one thread or on a worker:
// WHERE, then the expressions of the record. One definition, so that the
// single-threaded run, the pooled scan and pooled grouping evaluate a row
// alike and fail alike.
#pragma once

#include <vector>

#include "sql/plan/expr.h"

namespace tabulon::sql {

// WHERE over ctx.row (none: every row passes). False with ctx.error when it
// fails; else *passes.
inline bool row_passes(Node *where, EvalContext &ctx, bool *passes) {
  *passes = true;
  if (!where) return true;
  Slot keep;
  if (!where->eval(ctx, keep)) return false;
  // A filter's answer is mostly an integer: read without a call.
  *passes = keep.type == ValueType::Integer ? keep.integer != 0 : truth(keep) == 1;
  return true;
}

// nodes[i] into out[i], in order; false with ctx.error at the first that fails.
inline bool evaluate_all(const std::vector<NodePtr> &nodes, EvalContext &ctx, Slot *out) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]->eval(ctx, out[i])) return false;
  }
  return true;
}

}  // namespace tabulon::sql
