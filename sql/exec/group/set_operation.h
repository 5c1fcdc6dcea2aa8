// UNION, INTERSECT and EXCEPT over two materialized inputs of the same
// width. Rows are equal as DISTINCT finds them: per column in byte order or
// under its collation, by the hash of sort keys when every collation has a
// collator we can open ourselves (CollatedGroups), else through the compare
// callbacks (KeyTable). The result keeps the order of first occurrence, left
// input then right, and each row's first texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/collation/collation_key.h"
#include "sql/collation/text_order.h"
#include "sql/common/materialized_table.h"
#include "sql/exec/group/collated_groups.h"
#include "sql/exec/group/key_table.h"
#include "sql/parse/ast.h"

namespace tabulon::sql {

// A set of rows of equal width under per-column orders.
class RowSet {
 public:
  // orders: per column (they must outlive the set, refreshed); infos: per
  // column, the catalog entry of a collated column's collation or null.
  // False with *error when a collator does not open.
  bool open(const std::vector<TextOrder *> &orders, const std::vector<const CollationInfo *> &infos,
            std::string *error);
  // Adds row unless an equal one is in; *added says which.
  bool add(const Slot *row, bool *added, std::string *error);

  // For INTERSECT, which looks a left row up in two sets of the same
  // orders and collations: the row's hashes, made once by this set, then
  // taken by either set's add().
  struct Hashes {
    uint64_t exact = 0;
    uint64_t key = 0;
  };
  void hash(const Slot *row, Hashes *out) const;
  bool add(const Slot *row, const Hashes &hashes, bool *added, std::string *error);

 private:
  std::vector<std::unique_ptr<CollationKey>> keys_;
  std::vector<TextOrder> byteOrders_;
  std::vector<GroupColumn> bytes_, columns_;
  std::unique_ptr<CollatedGroups> sortKeys_;
  std::unique_ptr<KeyTable> table_;
};

// left op right into *out (of left's width). False with *error when a
// collation is gone, a collator does not open or memory runs out.
bool run_set_operation(SetOp op, const MaterializedTable &left, const MaterializedTable &right,
                       const std::vector<TextOrder *> &orders, const std::vector<const CollationInfo *> &infos,
                       MemoryBudget *budget, MaterializedTable *out, std::string *error);

}  // namespace tabulon::sql
