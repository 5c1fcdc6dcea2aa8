// A statement compiled against its source and connection: what the executor
// runs. Every name is resolved and every function bound to its call site
// here, once; the row loop looks nothing up.
//
//   scan(source) → filter(where) → [aggregate(keys, aggregates) → having]
//     → record(outputs, sort keys) → distinct → sort → offset/limit → sink
//
// Expressions run in one of two contexts: the row context reads a source
// row's columns; the group context reads, per group, the values captured at
// the group's first row and the aggregates' results.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/plan/aggregate_call.h"
#include "sql/function/builtin.h"
#include "sql/collation/collation_catalog.h"
#include "sql/common/memory_budget.h"
#include "sql/plan/expr.h"
#include "sql/plan/physical_plan.h"
#include "sql/plan/sort_key.h"
#include "sql/source/source.h"
#include "sql/collation/text_order.h"

namespace tabulon::sql {

struct Grouping {
  std::vector<NodePtr> keys;             // row context
  std::vector<std::unique_ptr<TextOrder>> key_orders;
  std::vector<NodePtr> captures;         // row context, at a group's first row
  std::vector<AggregateCall> aggregates;
  // The group context's values in order: a capture, an aggregate, or a
  // grouping key (a capture of the very expression that is a key reads the
  // key's stored value instead of storing it again).
  struct GroupValue {
    enum Kind { Capture, Aggregate, Key } kind;
    size_t index;
  };
  std::vector<GroupValue> group_values;

  // The key whose value an aggregate's argument is, reading the same column
  // (min(line) ... GROUP BY line COLLATE c), or SIZE_MAX.
  size_t key_of_argument(const AggregateCall &call) const {
    size_t column;
    if (!call.arg || !call.arg->column(&column)) return SIZE_MAX;
    for (size_t c = 0; c < keys.size(); ++c) {
      size_t keyColumn;
      if (keys[c]->column(&keyColumn) && keyColumn == column) return c;
    }
    return SIZE_MAX;
  }
};

struct Plan {
  std::vector<std::string> names;  // of the output columns
  std::unique_ptr<Source> source;  // null: one row without columns
  // When the pool reads a join's left input (PhysicalPlan::expand_join):
  // how this plan's thread makes the joined rows of a chunk of left rows.
  // Let go before the source, whose table it reads.
  std::unique_ptr<RowExpansion> expansion;
  // Which of the source's columns an expression reads: a pool's reader
  // copies only those.
  std::vector<bool> used_columns;
  NodePtr where;                   // row context; may be null
  bool grouped = false;
  Grouping grouping;
  NodePtr having;  // group context; may be null
  // What each result row is made of: the output columns, then the sort keys
  // that are not output columns. Row context, or group context when grouped.
  std::vector<NodePtr> record;
  size_t outputs = 0;
  bool distinct = false;
  std::vector<std::unique_ptr<TextOrder>> distinct_orders;  // one per output column
  std::vector<SortKey> order_by;
  std::vector<std::unique_ptr<TextOrder>> sort_orders;  // owned here, pointed to by order_by
  // The statement's memory budget (null: none) and where what passes it
  // spills to.
  MemoryBudget *memory = nullptr;
  std::string temp_directory;
  size_t sort_run_rows = 0;  // rows per sorted run; 0: the sort's own choice (tests make it small)
  int64_t limit = -1;
  int64_t offset = 0;
  // Every call is registered as deterministic: same arguments, same answer,
  // no effect on the connection. Only such a plan may run on worker
  // connections or open collators of its own for the collations it names.
  bool deterministic = true;
  // Some call queues on a lock inside ICU on every row (a rule-based
  // transliteration): workers would only wait on each other, slower
  // together than one thread alone.
  bool serialized = false;
  // Every collation a COLLATE names (not BINARY's byte order), repeats
  // included: a worker connection can bind the statement only when it has
  // them all.
  std::vector<std::string> collations_named;
  // Every function called, by name and argument count as resolved: a worker
  // connection can bind the statement only when it has them all.
  struct FunctionUse {
    std::string name;
    int nArg;
  };
  std::vector<FunctionUse> functions_called;
  // The collations whose collators may be opened from their catalog entry
  // while this plan runs, and how it runs: set by choose_physical.
  KnownCollations known_collations;
  PhysicalPlan physical;
  // CollationInfo for a COLLATE on a built-in's argument that the catalog
  // does not know (BINARY, or a collation loaded by other means).
  std::vector<std::unique_ptr<CollationInfo>> extra_collations;
};

}  // namespace tabulon::sql
