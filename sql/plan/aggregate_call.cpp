#include "sql/plan/aggregate_call.h"

#include <cstdint>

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

bool joinable(const AggregateCall &agg, const KnownCollations *known) {
  if (agg.kind == AggKind::Sum || agg.kind == AggKind::Avg || agg.kind == AggKind::GroupConcat) return false;
  // The distinct values of two states join by their bytes, or by their sort
  // keys made through collators of our own.
  if (agg.distinct && agg.kind == AggKind::Count && !agg.order.is_bytes()) return known && known->find(agg.order.name());
  if ((agg.kind == AggKind::Min || agg.kind == AggKind::Max) && !agg.order.is_bytes()) return false;
  return true;
}

// A sum, or the sum an average divides (its overflow, or a REAL sum's
// rounding, depends on the order of the rows), a list, or the values a
// DISTINCT call has seen first: folded in input order, a DISTINCT value
// told apart by its bytes or its sort key, never through the callback of
// the connection that bound the call.
bool folds_in_order(const AggregateCall &agg, const KnownCollations *known) {
  if (keeps_distinct_values(agg) && !agg.order.is_bytes() && !(known && known->find(agg.order.name()))) return false;
  if (agg.kind == AggKind::Sum || agg.kind == AggKind::Avg || agg.kind == AggKind::GroupConcat) return true;
  return agg.kind == AggKind::Count && agg.distinct;
}

}  // namespace

bool aggregates_joinable(const std::vector<AggregateCall> &calls, const KnownCollations *known) {
  for (const AggregateCall &agg : calls) {
    if (!joinable(agg, known)) return false;
  }
  return true;
}

bool aggregates_fold_in_order(const std::vector<AggregateCall> &calls, const KnownCollations *known) {
  for (const AggregateCall &agg : calls) {
    if (!folds_in_order(agg, known) && !joinable(agg, known)) return false;
  }
  return true;
}

size_t distinct_values_call(const std::vector<AggregateCall> &calls) {
  size_t found = SIZE_MAX;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!keeps_distinct_values(calls[i])) continue;
    if (found != SIZE_MAX) return SIZE_MAX;
    found = i;
  }
  return found;
}

}  // namespace tabulon::sql
