// An aggregate call as the binder resolves it: count(*), count(x), min, max,
// sum, avg, group_concat, each also with DISTINCT; min, max and DISTINCT follow
// the COLLATE on their argument. What the calls of a statement allow (merging
// groups, joining partial states) is read here, by the physical chooser and
// by the grouping operators alike.
#pragma once

#include <string>
#include <vector>

#include "sql/collation/collation_catalog.h"
#include "sql/collation/text_order.h"
#include "sql/plan/expr.h"

namespace tabulon::sql {

enum class AggKind { CountStar, Count, Min, Max, Sum, Avg, GroupConcat };

// The aggregate of name with nArg arguments (count(*) counts as one), or
// false when it is no aggregate.
bool find_aggregate(const std::string &name, size_t nArg, bool star, AggKind *kind);

struct AggregateCall {
  AggKind kind = AggKind::CountStar;
  std::string name;  // for messages
  bool distinct = false;
  NodePtr arg;        // null for count(*)
  NodePtr separator;  // group_concat's second argument, or null
  TextOrder order;    // the argument's COLLATE
  bool separated = false;  // a shape (see shape()) of a call with a separator

  bool has_separator() const { return separator != nullptr || separated; }
  // What folding needs of the call, without its expressions: for states
  // whose inputs another connection's copy of the statement evaluates.
  AggregateCall shape() const;
};

// Whether the states of two groups can be merged into the state of their
// union: not for group_concat, whose list follows the rows' order, nor for
// DISTINCT.
bool aggregates_mergeable(const std::vector<AggregateCall> &calls);

// Whether the states of groups of rows can be joined, in any order, into the
// state of all their rows, exactly as folding them one by one in input order
// would end, without comparing through a collation's callback: count, min
// and max in byte order, count(DISTINCT) in byte order (its values joined by
// their bytes) or under a known collation (its values held and joined as
// their sort keys). Not sum or avg, whose overflow and REAL rounding depend
// on the order of the rows, nor group_concat.
// known: the collations whose collators may be opened from their catalog
// entry (none when null).
bool aggregates_joinable(const std::vector<AggregateCall> &calls, const KnownCollations *known = nullptr);

// Whether the calls are joinable but for those that fold in order (sum,
// avg and group_concat, and any DISTINCT call in byte order or under a
// known collation): those come out exact, an overflow at the row where one
// thread meets it, a REAL sum rounded as one thread rounds it, a list and a
// DISTINCT call's first-seen values in input order, where each group's rows
// are folded one by one in input order in one place, as the pool does when
// every key is in byte order (a group is then one partition's) and no call
// deals the rows of the one group out by its argument.
bool aggregates_fold_in_order(const std::vector<AggregateCall> &calls, const KnownCollations *known = nullptr);

// The one call that keeps its DISTINCT values (not min or max, which need
// not), or SIZE_MAX when none or several do.
size_t distinct_values_call(const std::vector<AggregateCall> &calls);
// Whether a call keeps the DISTINCT values it has taken.
inline bool keeps_distinct_values(const AggregateCall &agg) {
  return agg.distinct && agg.kind != AggKind::Min && agg.kind != AggKind::Max;
}

}  // namespace tabulon::sql
