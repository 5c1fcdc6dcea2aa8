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
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/collation/collation_key.h"
#include "sql/common/text_store.h"
#include "sql/exec/group/aggregate.h"
#include "sql/exec/group/collated_groups.h"
#include "sql/exec/group/key_table.h"
#include "sql/exec/group/parallel_group.h"
#include "sql/exec/pipeline/pool_workers.h"
#include "sql/plan/plan.h"

namespace tabulon::sql {

class GroupBy {
 public:
  // workers: null, or the pool the chooser asked for.
  GroupBy(Plan &plan, const GroupSortWorkers *workers);
  GroupBy(const GroupBy &) = delete;
  GroupBy &operator=(const GroupBy &) = delete;

  // Before the first row: false with *error when a collation is gone or a
  // collator does not open.
  bool open(std::string *error);
  // The workers read and group the source themselves.
  bool pooled() const { return plan_.physical.grouping == GroupingPath::Pooled; }
  // The row in ctx.row, which passed WHERE. False with ctx.error.
  bool fold(EvalContext &ctx);
  // The groups, once every row is folded (or, when pooled(), read and
  // grouped on the workers). Null with *error on a failure.
  std::unique_ptr<GroupedRows> finish(std::string *error);

 private:
  bool new_group(EvalContext &ctx);
  bool merge_groups(std::vector<uint32_t> *kept, std::string *error);

  Plan &plan_;
  const GroupSortWorkers *workers_;
  std::unique_ptr<Aggregates> aggregates_;
  std::vector<Slot> keys_;
  // The groups by their keys' bytes, or through the collations' callbacks;
  std::unique_ptr<KeyTable> groups_;
  std::vector<std::unique_ptr<TextOrder>> exactOrders_;  // ExactThenMerge's byte orders
  // or, under collations we can open collators for, by sort key.
  std::vector<std::unique_ptr<CollationKey>> collationKeys_;
  std::unique_ptr<CollatedGroups> collated_;
  std::vector<Slot> captures_;  // per group, one per capture
  TextStore texts_;
  uint64_t ordinal_ = 0;  // rows folded so far
};

}  // namespace tabulon::sql
