// The physical chooser: the one place that decides how a bound statement
// runs. It reads the plan (grouping keys and their orders, aggregates,
// DISTINCT, ORDER BY, LIMIT, what the calls may do) and what the session has
// (a pool of workers, whether the source is standard input, which loaded
// collations have collators we can open ourselves), and writes its choice
// into plan.physical. The executor and the pooled operators follow that
// choice; none of them decides again or falls back to another path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sql/collation/collation_catalog.h"

namespace tabulon::sql {

struct Plan;

enum class Execution {
  Nothing,     // LIMIT 0: no row is read or evaluated
  OneThread,   // the main connection alone
  PooledScan,  // rows evaluated on the workers chunk by chunk, back in input order
  Grouped,     // GROUP BY run here, helped by the workers where grouping says so
};

enum class GroupingPath {
  None,            // not grouped
  ExactBytes,      // one table over the keys' bytes: no key under a collation
  SortKeys,        // one table over the hashes of the collations' sort keys
  ExactThenMerge,  // by the exact bytes, then equal groups merged by one sort through the collations
  CompareIndex,    // an ordered index through the collations' compare callbacks
  Pooled,          // on the workers, partitioned by key hash (bytes or sort keys)
};

struct PhysicalPlan {
  Execution execution = Execution::OneThread;
  GroupingPath grouping = GroupingPath::None;
  // Per grouping key: the catalog entry of its collation when its collator
  // may be opened from it (SortKeys, Pooled), else null.
  std::vector<const CollationInfo *> key_collations;
  // Pooled grouping, how the aggregates fold. fold_rows_in_partitions:
  // every chunk's passing rows go to the partitions one by one, each
  // group's rows folded in input order in the one partition it lives in,
  // their inputs made on the chunks' workers (calls that fold in order, see
  // aggregates_fold_in_order); else a chunk's rows may be grouped on its
  // worker first and the states joined. spread_call: with no GROUP BY key,
  // the call whose DISTINCT values (their sort keys under a collation) deal
  // the one group's rows out to the partitions, each counting values no
  // other has; SIZE_MAX when the rows are not dealt out.
  bool fold_rows_in_partitions = false;
  size_t spread_call = SIZE_MAX;
  // Per aggregate call (Pooled): the catalog entry of the collation a
  // DISTINCT call tells its values apart under, so that each thread makes
  // their sort keys through collators of its own; null for byte order and
  // calls without DISTINCT values.
  std::vector<const CollationInfo *> aggregate_collations;
  // Per output column, likewise for DISTINCT; distinct_by_sort_keys when
  // some column is collated and every collated one has an entry.
  std::vector<const CollationInfo *> distinct_collations;
  bool distinct_by_sort_keys = false;
  // The workers bind the statement as well: needed to evaluate rows there
  // (PooledScan, Pooled grouping) and to sort grouped rows through their
  // own collators.
  bool bind_on_workers = false;
  bool sort_groups_on_workers = false;  // a grouped ORDER BY
  // ORDER BY with a LIMIT that prints few rows: they are picked on the main
  // connection as the records come, holding only the best (top_n_rows at
  // most), rather than sorting every record on the workers.
  bool top_n = false;
  // The workers parse CSV/TSV records too, from blocks of whole records
  // that the reader cuts (PooledScan, Pooled grouping).
  bool records_parsed_on_workers = false;
  // The source is a join whose probe runs on the workers (PooledScan,
  // Pooled grouping): the pool reads its left input as any source's, and
  // each thread expands a chunk of left rows into the joined rows through
  // a prober of its own before WHERE. Else a join is probed on the main
  // connection, its joined rows read by the pool as any source's.
  bool expand_join = false;
};

// What the session has for running a statement.
struct ExecutionResources {
  size_t workers = 0;             // in the pool; fewer than 2: no pool
  bool source_is_stdin = false;   // its rows after a statement's belong to the next one
  bool source_is_csv = false;     // csv() or tsv()
  KnownCollations collations;     // whose collators may be opened from their catalog entry
  // One of the pool's connections (all are alike): what functions a worker has.
  const Connection *worker = nullptr;
  // The statement's memory limit, and the rows of a worker's chunk: a pool
  // holds a few chunks per worker in flight, which a limit must leave room
  // for beside the rows the operators hold.
  size_t memory_limit = SIZE_MAX;
  size_t chunk_rows = 0;
  // The source's size in bytes when it is known (a regular file), else 0.
  uint64_t source_bytes = 0;
  // The source is a join (else null): what its ON condition calls and
  // names, and whether its table of right rows may be probed from any
  // thread (not an ordered index through a collation's compare callback).
  const Plan *join_condition = nullptr;
  bool join_probes_anywhere = false;
  bool join_left_is_csv = false;  // its left input is csv() or tsv()
  size_t join_max_matches = 1;     // the most joined rows one left row makes
};

// Decides and writes plan.physical (and plan.known_collations).
void choose_physical(Plan &plan, const ExecutionResources &resources);

}  // namespace tabulon::sql
