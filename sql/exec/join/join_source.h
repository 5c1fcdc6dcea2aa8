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
//
// The table is built on the main connection, frozen, and from then on only
// read. The probe (JoinProber) is made per thread: its own key expressions
// and filter bound on its own connection, its own orders and collators. On
// the pool the workers read the left input as any source's and expand each
// chunk of left rows into joined rows themselves (expansion()); on one
// thread next() runs the same prober.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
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

class WorkerPool;

// Binds the join's condition again on another connection (equal to the
// main one), into *condition with its call sites in *calls.
using BindJoinCondition =
    std::function<bool(Connection &conn, Statement &calls, JoinCondition *condition, std::string *error)>;

// The right rows by key: a table of keys (one of the two), each key's first
// row, and each row's next row of the same key. Built on the main
// connection; once frozen, read from any thread (but see ordered).
struct JoinTable {
  static constexpr uint32_t kNone = UINT32_MAX;

  std::shared_ptr<const MaterializedTable> right;
  size_t keys = 0;
  std::unique_ptr<KeyTable> keyTable;
  std::unique_ptr<CollatedGroups> collated;
  // keyTable is an ordered index through a collation's compare callback (no
  // collator of our own): looked up on the main connection alone.
  bool ordered = false;
  std::vector<uint32_t> firstRow, lastRow;
  std::vector<uint32_t> nextRow;
  // The most right rows a left row can be paired with: the rows of the
  // largest key, or every row without a key.
  size_t maxMatches = 0;
};

// One thread's probe of a frozen JoinTable: a batch of left rows, each in
// turn expanded into its joined rows.
class JoinProber {
 public:
  static constexpr uint32_t kNone = JoinTable::kNone;

  // condition: bound on this thread's connection, its orders refreshed;
  // columns: its key orders with collators of this thread's own when the
  // table is collated (else empty). All outlive the prober.
  JoinProber(JoinTable &table, JoinKind kind, JoinCondition &condition, std::vector<GroupColumn> columns,
             size_t leftWidth);

  size_t width() const { return row_.size(); }
  // The left rows to be probed next (count rows of the left width).
  void begin(const Slot *rows, size_t count);
  // Starts on row i of the batch. False with *error (without the row's
  // place) when a key fails.
  bool start(size_t i, std::string *error);
  // The next joined row of the row started, in row(): 1; 0 when it has no
  // more; -1 with *error (without the row's place) when the filter fails.
  int next(std::string *error);
  const Slot *row() const { return row_.data(); }

 private:
  bool first_candidate(size_t i, uint32_t *row, std::string *error);
  size_t look_up(const Slot *key, std::string *error, bool *ok);
  // The key columns' places when every key is a column, hashed by bytes: the
  // rows' keys are then read in place and their buckets asked for ahead.
  bool keys_are_columns(const std::vector<NodePtr> &keys, std::vector<size_t> *columns) const;

  JoinTable &table_;
  JoinKind kind_;
  JoinCondition &condition_;
  std::vector<GroupColumn> columns_, bytes_;
  std::vector<Slot> scratch_;  // a stored key unpacked for a collated look-up
  size_t leftWidth_;
  std::vector<Slot> row_;  // the joined row: left values, then right values
  std::vector<Slot> probe_;
  const Slot *rows_ = nullptr;
  size_t count_ = 0;
  uint32_t candidate_ = kNone;
  bool matched_ = false;
  bool nullGiven_ = false;
  // The left keys' columns (see keys_are_columns), and the hashes of the
  // batch's rows' keys; empty when the keys are not such.
  std::vector<size_t> leftKeyColumns_;
  std::vector<uint64_t> leftHashes_;
  std::vector<Slot> leftKeys_;
};

// Inline: once per joined row, on one thread and on the workers.
inline int JoinProber::next(std::string *error) {
  const size_t rightWidth = table_.right->width();
  const auto rightPart = row_.begin() + static_cast<std::ptrdiff_t>(leftWidth_);
  while (candidate_ != kNone) {
    const uint32_t r = candidate_;
    candidate_ = table_.keys != 0 ? table_.nextRow[r] : (r + 1 < table_.right->rows() ? r + 1 : kNone);
    const Slot *right = table_.right->row(r);
    std::copy(right, right + rightWidth, rightPart);
    if (condition_.filter) {
      EvalContext ctx;
      ctx.row = row_.data();
      Slot keep;
      if (!condition_.filter->eval(ctx, keep)) {
        *error = ctx.error;
        return -1;
      }
      if (truth(keep) != 1) continue;
    }
    matched_ = true;
    return 1;
  }
  if (kind_ == JoinKind::Left && !matched_ && !nullGiven_) {
    std::fill(rightPart, row_.end(), Slot::null());
    nullGiven_ = true;
    return 1;
  }
  return 0;
}

class JoinSource : public Source {
 public:
  // calls: the call sites the condition's nodes use (outlives them here);
  // rebind: makes the condition again for another connection.
  JoinSource(std::unique_ptr<Source> left, std::shared_ptr<const MaterializedTable> right, JoinKind kind,
             std::unique_ptr<Statement> calls, std::unique_ptr<JoinCondition> condition, MemoryBudget *budget,
             BindJoinCondition rebind);
  ~JoinSource() override;

  // Hashes the right rows; once, before next(). When the keys are columns
  // of the right rows, their hashes are made on pool's workers first (null:
  // none), a range of rows each. False with *error when a key fails to
  // evaluate, a collator does not open, or the memory budget cannot hold
  // the table.
  bool build(const KnownCollations &known, WorkerPool *pool, std::string *error);
  // What the condition calls and names (for the chooser), and whether its
  // table may be probed from any thread.
  const Plan &condition_uses() const { return condition_->holder; }
  bool probes_anywhere() const { return !table_.ordered; }
  // The most joined rows one left row makes (once built).
  size_t max_matches() const { return std::max<size_t>(1, table_.maxMatches); }

  const std::vector<std::string> &columns() const override { return columns_; }
  bool next(Batch &b, std::string *error) override;
  // Hands back to the left input its rows from the first that gave none of
  // the used rows on (standard input goes on there in the next statement).
  void unread_from(size_t first) override;
  bool position(uint64_t *done, uint64_t *total) const override { return left_->position(done, total); }
  // A joined row is where its left row is.
  const std::string &name() const override { return left_->name(); }
  std::unique_ptr<LineBlockReader> line_blocks(size_t blockBytes) override;
  std::unique_ptr<CsvBlockReader> csv_blocks(size_t blockBytes) override;
  bool hand_input_rows() override;
  std::unique_ptr<RowExpansion> expansion(Connection &conn, std::string *error) const override;

 private:
  static constexpr uint32_t kNone = JoinTable::kNone;

  // Files right row r under the key it has, with its hashes when made
  // beforehand (of the bytes; under the collations for a collated table);
  // false on a failure.
  bool insert(uint32_t r, const Slot *key, const uint64_t *hash, const uint64_t *keyHash, std::string *error);
  // The hashes of the right rows' keys, the key columns' places, made on
  // the pool's workers; false when that is not worth it (no pool, few rows).
  bool hash_on_workers(WorkerPool *pool, const std::vector<size_t> &columns, std::vector<uint64_t> *hashes,
                       std::vector<uint64_t> *keyHashes, std::string *error);
  std::string at_left_row() const;

  std::unique_ptr<Source> left_;
  JoinKind kind_;
  std::unique_ptr<Statement> calls_;
  std::unique_ptr<JoinCondition> condition_;
  BindJoinCondition rebind_;
  std::vector<std::string> columns_;
  size_t leftWidth_ = 0;
  bool inputRows_ = false;  // next() gives the left rows (hand_input_rows)

  JoinTable table_;
  // The main connection's collators, and the catalog entry of each key's
  // collation (null for bytes) for the other threads' own.
  std::vector<std::unique_ptr<CollationKey>> collators_;
  std::vector<GroupColumn> keyColumns_;
  std::vector<const CollationInfo *> infos_;
  MemoryBudget *budget_;
  MemoryReservation reservation_;
  size_t held_ = 0;  // what reservation_ covers
  std::unique_ptr<JoinProber> prober_;  // the main connection's, once built

  // Where the walk is: the left batch and row.
  Batch leftBatch_;
  size_t leftRow_ = 0;
  bool inRow_ = false;
  // A failure met after rows of the batch: reported by the next call, so
  // that the rows before it go on first as they do on the pool.
  std::string pending_;
  std::vector<size_t> outLeftRow_;  // each row of the last batch: its left row
};

}  // namespace tabulon::sql
