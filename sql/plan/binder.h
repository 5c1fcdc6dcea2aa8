// The binder: turns a parsed statement into a plan against its source and
// connection. Names are resolved here, once per statement: source columns,
// result aliases, functions by name and argument count (the module's and the
// shell's own alike), COLLATE names to the connection's collations, and
// which parts of the statement are aggregates.
#pragma once

#include <memory>
#include <string>

#include "sql/parse/ast.h"
#include "sql/collation/collation_catalog.h"
#include "engine/connection.h"
#include "sql/plan/column_origins.h"
#include "sql/plan/plan.h"
#include "sql/plan/subquery_values.h"

namespace tabulon::sql {

struct BindEnv {
  Connection &conn;
  Statement &stmt;  // where the statement's call sites go
  CollationCatalog &catalog;
  // SELECT DISTINCT without aggregates, with an ORDER BY that names only
  // its result columns, is bound as GROUP BY those columns: the same rows
  // (each the first of its equal rows) sorted the same way, and as before
  // nothing printed when a row fails; a pool of workers then groups them.
  // Without ORDER BY, DISTINCT prints each row as it comes, as before.
  bool distinct_as_groups = false;
  // What the statement's subqueries in expressions stand for, worked out
  // before binding; null when it has none.
  const SubqueryValues *subqueries = nullptr;
  // Which table each source column belongs to, for t.col and for telling
  // an ambiguous name; null: one table without a name.
  const ColumnOrigins *origins = nullptr;
};

// A join's ON condition compiled against the joined columns: the left
// inputs' columns, then from `right_from` on the right input's.
struct JoinCondition {
  // Each equality between an expression of the left inputs only and one of
  // the right input only, as a pair of keys that rows are matched by
  // (hashed), under the equality's text order.
  std::vector<NodePtr> left_keys, right_keys;
  std::vector<std::unique_ptr<TextOrder>> key_orders;
  // The other terms, on each pair the keys match; null when there are none.
  NodePtr filter;
  // Owns what the nodes refer to.
  Plan holder;
};

bool bind_join_condition(const Expr &on, BindEnv &env, const std::vector<std::string> &columns, size_t right_from,
                         JoinCondition *out, std::string *error);

// source may be null (no FROM). False with *error on a bind error.
bool bind(const SelectStatement &s, BindEnv &env, std::unique_ptr<Source> source, Plan *plan,
          std::string *error);

}  // namespace tabulon::sql
