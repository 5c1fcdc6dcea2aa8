// GROUP BY as one operator, on the path the physical chooser wrote into the
// plan:
//   - fold(): a row's keys find or make its group, whose aggregates take the
//     row (local state: the grouping table of the chosen path);
//   - finish(): groups whose keys are equal only under a collation are
//     merged (ExactThenMerge), and the groups are handed out in the order of
//     their first row, each with that row's key and captures (finalize);
//   - on the Pooled path (pooled()) no row is folded here: finish() has the
//     workers read and group the source themselves.
// Without GROUP BY there is one group, even over no rows.
//
// Under a memory budget the groups in memory are counted against it. When
// they would pass their share the table is frozen: a row whose key finds a
// group there still folds into it, and any other row goes to the overflow,
// a sort by key that spills to temporary files (its key, captures,
// aggregate inputs, the failure of a capture, its ordinal and line). At the
// end the overflow is read in key order, equal keys together in input
// order, and each run of them is one group, its first row giving the key
// and captures; those groups are sorted by their first row and come after
// the frozen table's, whose first rows all came before the freeze. When
// the aggregates grow with their rows (group_concat, a DISTINCT's values),
// the frozen groups' later rows go to the overflow too, and fold into them
// at the end, in their order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/collation/collation_key.h"
#include "sql/common/memory_budget.h"
#include "sql/common/text_store.h"
#include "sql/exec/group/aggregate.h"
#include "sql/exec/group/collated_groups.h"
#include "sql/exec/group/key_table.h"
#include "sql/exec/group/mostly_identity.h"
#include "sql/exec/group/parallel_group.h"
#include "sql/exec/pipeline/pool_workers.h"
#include "sql/plan/plan.h"

namespace tabulon::sql {

class GroupBy {
 public:
  // workers: null, or the pool the chooser asked for.
  GroupBy(Plan &plan, const GroupSortWorkers *workers);
  ~GroupBy();
  GroupBy(const GroupBy &) = delete;
  GroupBy &operator=(const GroupBy &) = delete;

  // Before the first row: false with *error when a collation is gone or a
  // collator does not open.
  bool open(std::string *error);
  // The workers read and group the source themselves.
  bool pooled() const { return plan_.physical.grouping == GroupingPath::Pooled; }
  // The row in ctx.row, which passed WHERE, from the source's line line.
  // False with ctx.error.
  bool fold(EvalContext &ctx, int64_t line = 0);
  // The last failure was the statement's (its memory budget, a temporary
  // file), not the row's: it is told without the row's place.
  bool statement_failed() const { return statementFailed_; }
  // A row failed with *error (its place not yet told): when a row before it
  // that went to the overflow fails too, as its group is folded, *error
  // becomes that failure, told with its place, and the answer is true.
  bool earlier_failure(std::string *error);
  // The groups, once every row is folded (or, when pooled(), read and
  // grouped on the workers). Null with *error on a failure.
  std::unique_ptr<GroupStream> finish(std::string *error);

 private:
  struct Spill;
  class SpilledStream;
  bool new_group(EvalContext &ctx);
  bool merge_groups(MostlyIdentity *kept, std::vector<uint32_t> *sorted, std::string *error);
  size_t held_bytes() const { return groupBytes_ + aggregates_->held_bytes(); }
  size_t new_group_bytes() const;
  void make_room();
  bool to_overflow(EvalContext &ctx, int64_t line);
  // The overflow read back into groups: with finished, each handed to it
  // (or, under ExactThenMerge, merged into the equal group of sorted, the
  // groups' leads in key order); without, only folded to find a failure.
  bool fold_overflow(const std::vector<uint32_t> *sorted, bool emit, std::string *error);

  Plan &plan_;
  const GroupSortWorkers *workers_;
  std::unique_ptr<Aggregates> aggregates_;
  std::vector<Slot> keys_;
  bool keepsBest_ = false;  // min/max: folding reads the group's key
  // The groups by their keys' bytes, or through the collations' callbacks;
  std::unique_ptr<KeyTable> groups_;
  std::vector<std::unique_ptr<TextOrder>> exactOrders_;  // ExactThenMerge's byte orders
  // or, under collations we can open collators for, by sort key.
  std::vector<std::unique_ptr<CollationKey>> collationKeys_;
  std::unique_ptr<CollatedGroups> collated_;
  std::vector<Slot> captures_;  // per group, one per capture
  TextStore texts_;
  uint64_t ordinal_ = 0;  // rows folded so far
  // Under a memory budget: what the groups hold besides the aggregates.
  MemoryReservation memory_;
  size_t groupBytes_ = 0;
  bool frozen_ = false;
  bool growing_ = false;  // frozen, with aggregates that grow with their rows
  bool statementFailed_ = false;
  std::string captureFailure_;  // an overflow row's, while it is added
  std::string inputsFailure_;   // the same
  std::unique_ptr<Spill> spill_;
};

}  // namespace tabulon::sql
