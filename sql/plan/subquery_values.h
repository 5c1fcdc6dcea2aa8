// What an uncorrelated subquery in an expression stands for, worked out
// once per statement before the statement is bound: a scalar subquery's
// value, EXISTS's answer, or the set of values IN looks in. The binder (on
// the main connection and on every worker) finds them by their node.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sql/common/materialized_table.h"
#include "sql/parse/ast.h"
#include "sql/plan/expr.h"

namespace tabulon::sql {

// The values of a one-column table, for IN in byte order: integers and
// texts apart, since an integer never equals a text.
struct ValueSet {
  std::shared_ptr<const MaterializedTable> table;  // the texts live there
  // Numbers by value: an integral REAL within the integer range is kept as
  // the integer it equals, so 1 and 1.0 meet; other REALs apart.
  std::unordered_set<int64_t> integers;
  std::unordered_set<double> reals;
  std::unordered_set<std::string_view> texts;
  bool has_null = false;
  bool empty() const { return table->rows() == 0; }
};

std::shared_ptr<const ValueSet> make_value_set(std::shared_ptr<const MaterializedTable> table);

struct SubqueryValue {
  std::shared_ptr<const MaterializedTable> table;  // the subquery's rows
  Slot value;                                      // Subquery: its one value (NULL for no row)
  std::shared_ptr<const ValueSet> set;             // InSubquery
};
using SubqueryValues = std::unordered_map<const Expr *, SubqueryValue>;

// x [NOT] IN set, as SQL has it: NULL when x is NULL or no value matches
// and the set holds a NULL; false (true negated) for an empty set.
NodePtr make_in_set(bool negated, NodePtr operand, std::shared_ptr<const ValueSet> set);

}  // namespace tabulon::sql
