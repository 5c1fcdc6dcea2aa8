#include "sql/plan/aggregate_call.h"

namespace tabulon::sql {

bool find_aggregate(const std::string &name, size_t nArg, bool star, AggKind *kind) {
  if (name == "count") {
    if (nArg != 1) return false;
    *kind = star ? AggKind::CountStar : AggKind::Count;
    return true;
  }
  if (star) return false;
  if (name == "min" || name == "max" || name == "sum" || name == "avg") {
    if (nArg != 1) return false;
    *kind = name == "min"   ? AggKind::Min
            : name == "max" ? AggKind::Max
            : name == "sum" ? AggKind::Sum
                            : AggKind::Avg;
    return true;
  }
  if (name == "group_concat" && (nArg == 1 || nArg == 2)) {
    *kind = AggKind::GroupConcat;
    return true;
  }
  return false;
}

AggregateCall AggregateCall::shape() const {
  AggregateCall s;
  s.kind = kind;
  s.name = name;
  s.distinct = distinct;
  s.order = order;
  s.separated = has_separator();
  return s;
}

bool aggregates_mergeable(const std::vector<AggregateCall> &calls) {
  for (const AggregateCall &agg : calls) {
    if (agg.distinct || agg.kind == AggKind::GroupConcat) return false;
  }
  return true;
}

namespace {

bool joinable(const AggregateCall &agg) {
  if (agg.kind == AggKind::Sum || agg.kind == AggKind::Avg || agg.kind == AggKind::GroupConcat) return false;
  // The distinct values of two states join by their bytes alone.
  if (agg.distinct && agg.kind == AggKind::Count && !agg.order.is_bytes()) return false;
  if ((agg.kind == AggKind::Min || agg.kind == AggKind::Max) && !agg.order.is_bytes()) return false;
  return true;
}

// A sum, or the sum an average divides: its overflow, or a REAL sum's
// rounding, depends on the order of the rows.
bool folds_in_order(const AggregateCall &agg) { return agg.kind == AggKind::Sum || agg.kind == AggKind::Avg; }

}  // namespace

bool aggregates_joinable(const std::vector<AggregateCall> &calls) {
  for (const AggregateCall &agg : calls) {
    if (!joinable(agg)) return false;
  }
  return true;
}

bool aggregates_joinable_folding_sums(const std::vector<AggregateCall> &calls) {
  for (const AggregateCall &agg : calls) {
    if (agg.distinct || (!folds_in_order(agg) && !joinable(agg))) return false;
  }
  return true;
}

bool aggregates_sum(const std::vector<AggregateCall> &calls) {
  for (const AggregateCall &agg : calls) {
    if (folds_in_order(agg)) return true;
  }
  return false;
}

}  // namespace tabulon::sql
