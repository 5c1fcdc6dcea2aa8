// A join read as a table source: the rows of its left input (a stream, or a
// join itself) each followed by the matching rows of its right input (a
// table), in that order: left input order, and for each left row its
// matches in right input order. A LEFT JOIN gives a left row without a
// match once, with NULLs for the right columns.
//
// The right rows are hashed once by their keys, the right sides of the ON
// condition's equalities, exactly as GROUP BY groups rows: by bytes, or
// under a collation by the sort keys of a collator of our own, with the
// collation's compare callback telling equal texts (so all rows of one
// bucket are equal under the collation, never merely of equal hash). A left
// row looks its keys up once and walks its bucket; the rest of the
// condition is evaluated on each pair. Without an equality every right row
// is a candidate (CROSS JOIN, or a condition such as a.x < b.y).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "sql/collation/collation_catalog.h"
#include "sql/collation/collation_key.h"
#include "sql/common/materialized_table.h"
#include "sql/common/memory_budget.h"
#include "sql/exec/group/collated_groups.h"
#include "sql/exec/group/key_table.h"
#include "sql/parse/ast.h"
#include "sql/plan/binder.h"
#include "sql/source/source.h"

namespace tabulon::sql {

class JoinSource : public Source {
 public:
  // calls: the call sites the condition's nodes use (outlives them here).
  JoinSource(std::unique_ptr<Source> left, std::shared_ptr<const MaterializedTable> right, JoinKind kind,
             std::unique_ptr<Statement> calls, std::unique_ptr<JoinCondition> condition, MemoryBudget *budget);
  ~JoinSource() override;

  // Hashes the right rows; once, before next(). False with *error when a
  // key fails to evaluate, a collator does not open, or the memory budget
  // cannot hold the table.
  bool build(const KnownCollations &known, std::string *error);

  const std::vector<std::string> &columns() const override { return columns_; }
  bool next(Batch &b, std::string *error) override;
  // Hands back to the left input its rows from the first that gave none of
  // the used rows on (standard input goes on there in the next statement).
  void unread_from(size_t first) override;
  bool position(uint64_t *done, uint64_t *total) const override { return left_->position(done, total); }
  // A joined row is where its left row is.
  const std::string &name() const override { return left_->name(); }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The first right row that may match the left row now in row_, or kNone.
  bool first_candidate(uint32_t *row, std::string *error);
  uint32_t next_candidate(uint32_t row) const;
  bool find(const Slot *probe, size_t *group, std::string *error);
  void hash_left_keys();
  // Files right row r under the key it has (width keys); false on a failure.
  bool insert(uint32_t r, const Slot *key, const uint64_t *hash, std::string *error);
  // The key columns' places when every key is a column, hashed by bytes: the
  // rows' keys are then read in place and their buckets asked for ahead.
  bool keys_are_columns(const std::vector<NodePtr> &keys, size_t offset, std::vector<size_t> *columns) const;
  std::string at_left_row() const;

  std::unique_ptr<Source> left_;
  std::shared_ptr<const MaterializedTable> right_;
  JoinKind kind_;
  std::unique_ptr<Statement> calls_;
  std::unique_ptr<JoinCondition> condition_;
  std::vector<std::string> columns_;
  size_t leftWidth_ = 0;

  // The right rows by key: a table of keys (one of the two), each key's
  // first row, and each row's next row of the same key.
  std::vector<std::unique_ptr<CollationKey>> collators_;
  std::unique_ptr<KeyTable> keyTable_;
  std::unique_ptr<CollatedGroups> collated_;
  std::vector<uint32_t> firstRow_, lastRow_;
  std::vector<uint32_t> nextRow_;
  std::vector<Slot> probe_;
  MemoryBudget *budget_;
  MemoryReservation reservation_;
  size_t held_ = 0;  // what reservation_ covers

  // Where the walk is: the left batch and row, the right row next tried.
  Batch leftBatch_;
  size_t leftRow_ = 0;
  bool inRow_ = false;
  bool matched_ = false;
  uint32_t candidate_ = kNone;
  std::vector<Slot> row_;  // the joined row: left values, then right values
  std::vector<size_t> outLeftRow_;  // each row of the last batch: its left row
  // The left keys' columns (see keys_are_columns), and the hashes of the
  // left batch's rows' keys; empty when the keys are not such.
  std::vector<size_t> leftKeyColumns_;
  std::vector<uint64_t> leftHashes_;
  std::vector<Slot> leftKeys_;
};

}  // namespace tabulon::sql
