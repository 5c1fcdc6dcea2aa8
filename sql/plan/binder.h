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
};

// source may be null (no FROM). False with *error on a bind error.
bool bind(const SelectStatement &s, BindEnv &env, std::unique_ptr<Source> source, Plan *plan,
          std::string *error);

}  // namespace tabulon::sql
