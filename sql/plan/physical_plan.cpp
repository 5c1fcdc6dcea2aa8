#include "sql/plan/physical_plan.h"

#include "sql/plan/plan.h"

#include <algorithm>

namespace tabulon::sql {
namespace {

// The catalog entries of orders' collations: false when some collated order
// has none (it is then compared through its compare callback only).
bool known_entries(const std::vector<std::unique_ptr<TextOrder>> &orders, const KnownCollations &known,
                   std::vector<const CollationInfo *> *entries, bool *collated) {
  bool all = true;
  *collated = false;
  entries->clear();
  for (const auto &o : orders) {
    const CollationInfo *info = nullptr;
    if (!o->is_bytes()) {
      *collated = true;
      info = known.find(o->name());
      if (!info) all = false;
    }
    entries->push_back(info);
  }
  return all;
}

}  // namespace

void choose_physical(Plan &plan, const ExecutionResources &resources) {
  PhysicalPlan &p = plan.physical;
  p = PhysicalPlan();
  // A statement whose calls may change the connection (load a collation)
  // while it runs compares through the collations' callbacks only, and runs
  // on the main connection alone.
  plan.known_collations = plan.deterministic ? resources.collations : KnownCollations{};
  if (plan.limit == 0) {
    // Prints nothing whatever the rows hold: no path may read or evaluate
    // one. Binding has run and reported its errors.
    p.execution = Execution::Nothing;
    return;
  }
  // The workers get the collations the catalog knows (it replays them), and
  // none loaded by other means.
  bool workersHaveCollations = true;
  for (const std::string &name : plan.collations_named) {
    if (!plan.known_collations.find(name)) workersHaveCollations = false;
  }
  // Nor the functions the embedding program registered on this connection
  // alone.
  bool workersHaveFunctions = resources.worker != nullptr;
  for (const Plan::FunctionUse &f : plan.functions_called) {
    if (!workersHaveFunctions) break;
    workersHaveFunctions = resources.worker->has_function(f.name, f.nArg);
  }
  // The chunks in flight on the pool (a few per worker, each chunk_rows
  // rows of about this many bytes), as a share of the memory limit no
  // greater than this: under a tighter limit one thread holds less.
  constexpr size_t kChunkRowBytes = 64;
  constexpr size_t kChunksInFlight = 4;
  constexpr size_t kPoolShare = 4;  // a quarter
  const bool roomForChunks =
      resources.memory_limit / kPoolShare / kChunksInFlight / kChunkRowBytes / std::max<size_t>(1, resources.workers) >=
      resources.chunk_rows;
  const bool pool = resources.workers > 1 && plan.source && plan.deterministic && !plan.serialized &&
                    workersHaveCollations && workersHaveFunctions && roomForChunks;
  // Standard input is read no further ahead than one thread reads it.
  const bool readAhead = pool && !resources.source_is_stdin;
  // A join's probe joins the workers when they can bind its ON as they bind
  // the statement (the same test for its collations and functions), and
  // its table can be read from any thread: a collation without a collator
  // of our own is an ordered index through the main connection's compare
  // callback. A chunk of left rows becomes up to join_max_matches times its
  // rows on a worker: a left row paired with many right rows (a CROSS JOIN,
  // a key most rows share) is probed on the main connection, whose batches
  // of joined rows stay small.
  auto workersCanBind = [&](const Plan &calls) {
    for (const std::string &name : calls.collations_named) {
      if (!plan.known_collations.find(name)) return false;
    }
    for (const Plan::FunctionUse &f : calls.functions_called) {
      if (!resources.worker->has_function(f.name, f.nArg)) return false;
    }
    return true;
  };
  constexpr size_t kMaxExpansion = 16;
  const Plan *on = resources.join_condition;
  const bool expandJoin = readAhead && on && resources.join_probes_anywhere && on->deterministic &&
                          !on->serialized && workersCanBind(*on) && resources.join_max_matches <= kMaxExpansion &&
                          resources.memory_limit / kPoolShare / kChunksInFlight / kChunkRowBytes /
                                  std::max<size_t>(1, resources.workers) / resources.join_max_matches >=
                              resources.chunk_rows;
  // The workers then read the left input's records as its own pooled run
  // would, whole (the keys read columns the statement may not).
  const bool sourceIsCsv = on ? expandJoin && resources.join_left_is_csv : resources.source_is_csv;
  auto expand = [&] {
    if (!expandJoin) return;
    p.expand_join = true;
    plan.used_columns.clear();
  };

  // Rows of OFFSET + LIMIT up to which picking them beats sorting all.
  constexpr int64_t kTopNRows = 65536;
  p.top_n = !plan.order_by.empty() && plan.limit >= 0 && plan.limit <= kTopNRows &&
            std::max<int64_t>(0, plan.offset) <= kTopNRows - plan.limit;

  if (plan.distinct) {
    bool collated = false;
    const bool known = known_entries(plan.distinct_orders, plan.known_collations, &p.distinct_collations, &collated);
    p.distinct_by_sort_keys = collated && known;
  }

  // The pooled GROUP BY, and the pooled scan's DISTINCT, hold every group
  // (every distinct record) in memory and cannot spill; on one thread they
  // keep within the memory limit by spilling to temporary files. A group
  // costs up to this many times the bytes of its input row (its key's and
  // captures' texts and values, its table's entries, its aggregates'
  // states; the many short distinct lines need the most): a source whose
  // size (a regular file's; unknown otherwise, and taken as fitting) times
  // this passes the limit may need more than the limit holds, and is
  // grouped (or made distinct) on one thread.
  constexpr uint64_t kGroupBytesPerSourceByte = 8;
  const bool groupsMayPassLimit =
      resources.memory_limit != SIZE_MAX && resources.source_bytes > resources.memory_limit / kGroupBytesPerSourceByte;
  if (!plan.grouped) {
    // DISTINCT with ORDER BY keeps its first rows as one thread finds them.
    if (readAhead && (!plan.distinct || (plan.order_by.empty() && !groupsMayPassLimit))) {
      p.execution = Execution::PooledScan;
      p.bind_on_workers = true;
      p.records_parsed_on_workers = sourceIsCsv;
      expand();
    }
    return;
  }

  p.execution = Execution::Grouped;
  bool collated = false;
  const bool known = known_entries(plan.grouping.key_orders, plan.known_collations, &p.key_collations, &collated);
  const std::vector<AggregateCall> &aggregates = plan.grouping.aggregates;
  // The pool's aggregates come out as one thread's when their states join
  // exactly (a collated count(DISTINCT) by the sort keys of its values, made
  // through collators of our own), or when each group's rows fold in input
  // order in one place: a partition, which holds a whole group when every
  // key is in byte order (under a collation a group's spellings lie in
  // several partitions and are joined afterwards).
  const bool joins = aggregates_joinable(aggregates, &plan.known_collations);
  const bool inOrder = !collated && aggregates_fold_in_order(aggregates, &plan.known_collations);
  if (readAhead && known && (joins || inOrder) && !groupsMayPassLimit) {
    p.grouping = GroupingPath::Pooled;
    p.records_parsed_on_workers = sourceIsCsv;
    p.fold_rows_in_partitions = !joins;
    // With no key the one group's rows are dealt out by a DISTINCT
    // argument's value only where the partitions' states then join exactly:
    // a count of values no other partition has. A sum, an average or a list
    // over values dealt out would add them in another order than one thread
    // (an overflow met at another row or not at all, a REAL rounded
    // otherwise, the list's order changed), and whether it comes out the
    // same is not known before the rows are read: those fold in the one
    // partition the empty key hashes to, which still has WHERE and their
    // inputs (and sort keys) made on the chunks' workers. Folding there
    // costs about what one thread's folding does, so the pool is about
    // even with one thread over plain columns and gains as the rows' own
    // work grows (an expression, a pattern, a collation's sort keys; see
    // distinct_agg_bench).
    if (plan.grouping.key_orders.empty() && joins) p.spread_call = distinct_values_call(aggregates);
    for (const AggregateCall &agg : aggregates) {
      const bool sortKeys = keeps_distinct_values(agg) && !agg.order.is_bytes();
      p.aggregate_collations.push_back(sortKeys ? plan.known_collations.find(agg.order.name()) : nullptr);
    }
    expand();
  } else if (!collated) {
    p.grouping = GroupingPath::ExactBytes;
  } else if (known) {
    p.grouping = GroupingPath::SortKeys;
  } else if (aggregates_mergeable(plan.grouping.aggregates) && plan.grouping.captures.empty()) {
    // Rows grouped by their exact bytes first (a hash, no collator), those
    // groups merged afterwards by one sort through the collation: far fewer
    // collator calls than finding each new spelling in an ordered index.
    // Captures are evaluated at a group's first row, known only when groups
    // are looked up as rows come. A collation the catalog does not know keeps
    // the statement off the pool, so this runs on one thread.
    p.grouping = GroupingPath::ExactThenMerge;
  } else {
    p.grouping = GroupingPath::CompareIndex;
  }
  p.sort_groups_on_workers = readAhead && !plan.order_by.empty() && !p.top_n;
  p.bind_on_workers = p.grouping == GroupingPath::Pooled || p.sort_groups_on_workers;
}

}  // namespace tabulon::sql
