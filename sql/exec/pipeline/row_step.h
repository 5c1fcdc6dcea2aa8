// What every row loop does with a source row, on one thread or on a worker:
// WHERE, then the expressions of the record. One definition, so that the
// scan (inline or on a worker) and pooled grouping evaluate a row alike and
// fail alike.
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

// What a row that passed WHERE asks of the loop that gave it.
enum class RowNext { Go, Stop, Fail };

// The scan's row loop: each row rows.next(&ctx.row) gives (false: no more),
// through WHERE; each row that passes to take(line), which answers Go, Stop
// or Fail (with ctx.error). Answers Go after the last row, else how the row
// rows gave last ended it (ctx.error set on Fail). Rows: a cursor with
// next() and line(), the line of the row it gave last.
template <typename Rows, typename Take>
inline RowNext run_rows(Rows &rows, Node *where, EvalContext &ctx, Take &&take) {
  while (rows.next(&ctx.row)) {
    bool passes;
    if (!row_passes(where, ctx, &passes)) return RowNext::Fail;
    if (!passes) continue;
    const RowNext next = take(rows.line());
    if (next != RowNext::Go) return next;
  }
  return RowNext::Go;
}

}  // namespace tabulon::sql
