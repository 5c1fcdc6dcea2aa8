// GROUP BY on a pool of worker connections, for keys in byte order or under
// collations we can open collators of our own for (see collated_groups.h),
// and for aggregates without GROUP BY (one group), as the chooser says
// (PhysicalPlan): with aggregates whose states join exactly in any order
// (count, min and max in byte order, count(DISTINCT) in byte order or under
// a known collation: its values are joined), or, by keys in byte order
// only, with calls that fold in input order (sum, avg, group_concat, the
// other DISTINCT calls), whose group's rows are folded one by one in input
// order in the partition the group lives in. A DISTINCT call under a
// collation holds its values as their ICU sort keys, made through the
// collators of the thread that evaluates the row, and told apart by their
// bytes wherever they are folded or joined. With one DISTINCT count and no
// key, the one group's rows go to the partitions by the hash of its
// argument (its sort key), so that each partition counts values no other
// has. The main connection reads the source in chunks; each worker
// evaluates a chunk's WHERE and keys through its own call sites, then, when
// its first rows repeat their keys, groups it by their exact bytes (the
// aggregates' arguments, the captures at each chunk group's first row);
// else its rows go on one by one. Partitions by the hash of the bytes take
// their part of each chunk, chunk after chunk: joining its groups, or
// folding its rows (a new key's captures and the arguments evaluated
// there). Every distinct key is made into the hash of its collation key
// there, once, through that worker's collators. The distinct keys are then
// grouped by that hash into shares, a worker each, where the collations'
// compare callbacks confirm each merge. Groups come out in the order of
// their first row, showing that row's key, as in a single-threaded run,
// and so do errors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/exec/group/aggregate.h"
#include "sql/function/builtin.h"
#include "sql/exec/pipeline/pool_workers.h"
#include "sql/exec/pipeline/row_window.h"
#include "sql/plan/plan.h"

namespace tabulon::sql {

// Takes a statement's groups one by one.
class GroupConsumer {
 public:
  virtual ~GroupConsumer() = default;
  // One group: its first row's key values and captures, and its aggregates'
  // results, all valid during the call. False with *error on a failure.
  virtual bool group(const Slot *key, const Slot *captures, const Slot *results, std::string *error) = 0;
  // No more groups are wanted.
  virtual bool done() const = 0;
};

// A statement's groups in the order of their first row, handed out once.
class GroupStream {
 public:
  virtual ~GroupStream() = default;
  // Every group in order to consumer until it is done. False with *error.
  virtual bool emit(GroupConsumer &consumer, std::string *error) = 0;
};

// Groups held in memory, in the order of their first row.
class GroupedRows : public GroupStream {
 public:
  bool emit(GroupConsumer &consumer, std::string *error) override;
  virtual size_t size() const = 0;
  virtual const Slot *key(size_t k) const = 0;       // the first row's key values
  virtual const Slot *captures(size_t k) const = 0;  // the captures at the first row
  virtual Slot result(size_t k, size_t aggregate) = 0;

 protected:
  explicit GroupedRows(size_t aggregates) : aggregates_(aggregates) {}

 private:
  size_t aggregates_;
};

// Groups the plan's source rows; collations[c] describes key column c's
// collation (null for byte order). aggregates evaluates the plan's
// aggregates on the main connection. Null with *error on a failure (the
// first failing row in input order, as a single-threaded run fails).
std::unique_ptr<GroupedRows> group_in_parallel(Plan &plan, Aggregates &aggregates,
                                               const std::vector<const CollationInfo *> &collations,
                                               const GroupSortWorkers &workers, std::string *error);

}  // namespace tabulon::sql
