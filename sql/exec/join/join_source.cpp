/*
 * Joins a left source to a materialized right input. build() must come first: it files the right
 * rows under their keys in table_, chains rows with equal keys and freezes the index. After that
 * next() takes left batches, lets the prober find each row's chain and hands out joined rows. Once
 * hand_input_rows() has agreed, next() passes the left rows through unjoined, and the objects made
 * by expansion() do the joining, each with its own condition, collators and prober over the one
 * shared table.
 */
#include "sql/exec/join/join_source.h"

#include <new>

#include "sql/common/source_place.h"
#include "sql/parallel/worker_pool.h"
#include "sql/source/csv_blocks.h"

namespace tabulon::sql {
namespace {

// Joined rows per batch: a left row with many matches fills several.
constexpr size_t kBatchRows = 2048;
// How far ahead of its look-up a row's bucket is asked for.
constexpr size_t kPrefetchAhead = 16;

// The key columns' places when every key is a column of the row part that
// starts at offset, in any order; with a condition, only when each key of it
// is compared by bytes.
bool key_columns(const std::vector<NodePtr> &keys, size_t offset, const JoinCondition *byBytes,
                 std::vector<size_t> *columns) {
  // The result is all or nothing: one key that does not qualify empties the list again, and
  // callers take an empty list as "evaluate the keys instead".
  columns->clear();
  for (size_t k = 0; k < keys.size(); ++k) {
    size_t c = 0;
    // A column below offset belongs to the left part of the joined row, so it cannot be read from
    // a right row.
    if (!keys[k]->column(&c) || c < offset || (byBytes && !byBytes->key_orders[k]->is_bytes())) {
      columns->clear();
      return false;
    }
    // Places are relative to the part: with offset 3, column 4 of the joined row is place 1 of the
    // right row.
    columns->push_back(c - offset);
  }
  return true;
}

// A join's expansion on one thread: the condition bound on its connection,
// its collators, and its prober.
class JoinExpansion : public RowExpansion {
 public:
  // The prober gets *condition_, the member, because the parameter has been moved from by then.
  // This relies on condition_ being declared before prober_.
  JoinExpansion(std::unique_ptr<Statement> calls, std::unique_ptr<JoinCondition> condition,
                std::vector<std::unique_ptr<CollationKey>> collators, std::vector<GroupColumn> columns,
                JoinTable &table, JoinKind kind, size_t leftWidth)
      : calls_(std::move(calls)),
        condition_(std::move(condition)),
        collators_(std::move(collators)),
        prober_(table, kind, *condition_, std::move(columns), leftWidth) {}

  size_t width() const override { return prober_.width(); }

  // Replaces the input rows in values and lines by their joined rows, each with the line of its
  // left row. On failure both hold what was joined before the failing point, and failedLine names
  // the left row.
  bool expand(std::vector<Slot> *values, std::vector<int64_t> *lines, std::string *error,
              int64_t *failedLine) override {
    // The input moves into left_ and must stay there while probing, since the prober reads rows
    // through a pointer. The caller's vectors get the previous call's buffers and are filled
    // afresh.
    left_.swap(*values);
    leftLines_.swap(*lines);
    values->clear();
    lines->clear();
    const size_t count = leftLines_.size();
    // Room for a match per row at first: most rows of a look-up have one.
    values->reserve(count * prober_.width());
    lines->reserve(count);
    prober_.begin(left_.data(), count);
    for (size_t i = 0; i < count; ++i) {
      // got is 1 while the row may have more matches, 0 when it has run out and negative on an
      // error, so a row without output ends the loop without counting as a failure.
      int got = prober_.start(i, error) ? 1 : -1;
      while (got > 0 && (got = prober_.next(error)) == 1) {
        values->insert(values->end(), prober_.row(), prober_.row() + prober_.width());
        lines->push_back(leftLines_[i]);
      }
      if (got < 0) {
        *failedLine = leftLines_[i];
        return false;
      }
    }
    return true;
  }

 private:
  // The order of these members matters: prober_ refers to the condition and works with the
  // collators, so it is declared last, made last and destroyed first.
  std::unique_ptr<Statement> calls_;
  std::unique_ptr<JoinCondition> condition_;
  std::vector<std::unique_ptr<CollationKey>> collators_;
  JoinProber prober_;
  // The input rows of the last call, whose buffers the next one reuses.
  std::vector<Slot> left_;
  std::vector<int64_t> leftLines_;
};

}  // namespace

// ---- JoinProber ----

JoinProber::JoinProber(JoinTable &table, JoinKind kind, JoinCondition &condition, std::vector<GroupColumn> columns,
                       size_t leftWidth)
    : table_(table), kind_(kind), condition_(condition), columns_(std::move(columns)), leftWidth_(leftWidth) {
  row_.assign(leftWidth + table.right->width(), Slot::null());
  probe_.resize(condition.left_keys.size());
  // The same columns without collation keys, for the hash of the exact bytes that a collated
  // look-up takes besides the collators.
  for (const GroupColumn &c : columns_) bytes_.push_back(GroupColumn{c.order, nullptr});
  // Left empty for a collated or callback-ordered table, or when a key is not a plain left column.
  // begin() then hashes nothing and first_candidate() evaluates the keys row by row.
  if (table_.keyTable && !table_.ordered) key_columns(condition_.left_keys, 0, &condition_, &leftKeyColumns_);
}

// Sets the left rows that start() will index. Only the pointer is kept, so the rows must stay in
// place until they have been probed.
void JoinProber::begin(const Slot *rows, size_t count) {
  rows_ = rows;
  count_ = count;
  // Cleared before the early return, because first_candidate() chooses its path by whether hashes
  // are present.
  leftHashes_.clear();
  if (leftKeyColumns_.empty()) return;
  const size_t keys = leftKeyColumns_.size();
  leftKeys_.resize(count * keys);
  for (size_t r = 0; r < count; ++r) {
    const Slot *values = rows + r * leftWidth_;
    Slot *key = &leftKeys_[r * keys];
    for (size_t k = 0; k < keys; ++k) key[k] = values[leftKeyColumns_[k]];
    leftHashes_.push_back(table_.keyTable->hash(key));
  }
  // first_candidate(i) asks for the bucket of row i + 16, so nobody would ask for those of rows 0
  // to 15 unless it is done here.
  for (size_t r = 0; r < std::min(kPrefetchAhead, leftHashes_.size()); ++r) table_.keyTable->prefetch(leftHashes_[r]);
}

// Gives the key's group, or SIZE_MAX when no right row has it. *ok is false only when the
// comparison itself failed, with the reason in *error.
size_t JoinProber::look_up(const Slot *key, std::string *error, bool *ok) {
  *ok = true;
  if (table_.collated) {
    scratch_.resize(columns_.size());
    return table_.collated->find(key, group_hash(key, bytes_), columns_, scratch_.data());
  }
  if (!table_.ordered) return table_.keyTable->find_bytes(key, table_.keyTable->hash(key));
  // The frozen ordered index, on the main connection alone.
  size_t group = SIZE_MAX;
  bool inserted = false;
  *ok = table_.keyTable->find_or_insert(key, &group, &inserted, error);
  return group;
}

// Finds the first right row to try for left row i. *row stays kNone when there is none, which is
// not an error; false means that a key or a look-up failed.
bool JoinProber::first_candidate(size_t i, uint32_t *row, std::string *error) {
  *row = kNone;
  const size_t keys = condition_.left_keys.size();
  // Without keys there is no index and firstRow is empty, so candidates start at right row 0, if
  // there is one.
  if (keys == 0) {
    if (table_.right->rows() > 0) *row = 0;
    return true;
  }
  size_t group = SIZE_MAX;
  if (!leftHashes_.empty()) {
    if (i + kPrefetchAhead < leftHashes_.size()) table_.keyTable->prefetch(leftHashes_[i + kPrefetchAhead]);
    const Slot *key = &leftKeys_[i * keys];
    for (size_t k = 0; k < keys; ++k) {
      // A null key equals nothing, and build() files no such row, so the look-up is skipped.
      if (key[k].is_null()) return true;
    }
    group = table_.keyTable->find_bytes(key, leftHashes_[i]);
    if (group != SIZE_MAX) *row = table_.firstRow[group];
    return true;
  }
  // The keys are evaluated over row_, so start() must have copied the left values into it before.
  EvalContext ctx;
  ctx.row = row_.data();
  for (size_t k = 0; k < keys; ++k) {
    if (!condition_.left_keys[k]->eval(ctx, probe_[k])) {
      *error = ctx.error;
      return false;
    }
    if (probe_[k].is_null()) return true;
  }
  bool ok = true;
  group = look_up(probe_.data(), error, &ok);
  if (!ok) return false;
  if (group != SIZE_MAX) *row = table_.firstRow[group];
  return true;
}

bool JoinProber::start(size_t i, std::string *error) {
  const Slot *left = rows_ + i * leftWidth_;
  std::copy(left, left + leftWidth_, row_.begin());
  // Clears the right values left over from the previous left row's last match, which would
  // otherwise still stand beside the new left row.
  std::fill(row_.begin() + static_cast<std::ptrdiff_t>(leftWidth_), row_.end(), Slot::null());
  matched_ = false;
  nullGiven_ = false;
  return first_candidate(i, &candidate_, error);
}

// ---- JoinSource ----

JoinSource::JoinSource(std::unique_ptr<Source> left, std::shared_ptr<const MaterializedTable> right, JoinKind kind,
                       std::unique_ptr<Statement> calls, std::unique_ptr<JoinCondition> condition,
                       MemoryBudget *budget, BindJoinCondition rebind)
    : left_(std::move(left)),
      kind_(kind),
      calls_(std::move(calls)),
      condition_(std::move(condition)),
      rebind_(std::move(rebind)),
      budget_(budget),
      reservation_(budget) {
  // Left columns first, then right ones: a right column's place in a joined row is leftWidth_ plus
  // its own. The right input's columns are read before the pointer is moved into table_.
  columns_ = left_->columns();
  leftWidth_ = columns_.size();
  columns_.insert(columns_.end(), right->columns().begin(), right->columns().end());
  table_.right = std::move(right);
  table_.keys = condition_->left_keys.size();
}

JoinSource::~JoinSource() = default;

std::string JoinSource::at_left_row() const {
  return at_source_line(leftBatch_.lines[leftRow_], left_->name());
}

// Files every right row by its key in one of three ways: with hashes made on the workers, in
// batches of plain byte keys, or by evaluating the key expressions. All three insert in row order,
// so a chain keeps the order of the right input.
bool JoinSource::build(const KnownCollations &known, WorkerPool *pool, std::string *error) {
  const size_t keys = table_.keys;
  const MaterializedTable &right = *table_.right;
  const size_t rows = right.rows();
  auto tooLarge = [&] {
    *error = budget_ ? budget_too_small(*budget_) : "out of memory";
    return false;
  };
  // Row numbers are kept in 32 bits and kNone marks the end of a chain, so it cannot also be a
  // row's number.
  if (rows >= kNone) return tooLarge();
  auto makeProber = [&] {
    prober_ = std::make_unique<JoinProber>(table_, kind_, *condition_, keyColumns_, leftWidth_);
  };
  if (keys == 0) {
    // With no keys each right row is a candidate for each left row, and no index is needed.
    table_.maxMatches = rows;
    makeProber();
    return true;
  }
  std::vector<TextOrder *> orders;
  bool collated = false, allKnown = true;
  for (auto &o : condition_->key_orders) {
    if (!o->refresh(error)) return false;
    orders.push_back(o.get());
    const CollationInfo *info = o->is_bytes() ? nullptr : known.find(o->name());
    collated = collated || !o->is_bytes();
    // One collation without a catalog entry is enough to send the whole key through the compare
    // callbacks.
    allKnown = allKnown && (o->is_bytes() || info);
    // Kept in a member because the workers and expansion() open collators of their own from the
    // same entries.
    infos_.push_back(info);
  }
  if (collated && allKnown) {
    if (!open_group_columns(orders, infos_, &collators_, &keyColumns_, error)) return false;
    table_.collated = std::make_unique<CollatedGroups>(keyColumns_);
  } else {
    // Bytes, or a collation we have no collator for: an ordered index
    // through its compare callback.
    table_.keyTable = std::make_unique<KeyTable>(std::move(orders));
    table_.ordered = collated;
  }
  // One entry per right row, kNone until a later row with an equal key is chained to it. Rows with
  // a null key stay out of all chains.
  table_.nextRow.assign(rows, kNone);
  held_ = rows * sizeof(uint32_t);
  std::vector<size_t> columns;
  std::vector<uint64_t> hashes, keyHashes;
  std::string hashError;
  // No condition is passed here, so collated keys qualify as well: the workers hash them with
  // their own collators.
  const bool hashed = !table_.ordered && key_columns(condition_->right_keys, leftWidth_, nullptr, &columns) &&
                      hash_on_workers(pool, columns, &hashes, &keyHashes, &hashError);
  // hash_on_workers() also returns false when it merely declines; only a message tells a failure
  // from that.
  if (!hashError.empty()) {
    *error = hashError;
    return false;
  }
  if (hashed) {
    // Filed in order with the hashes made, each bucket asked for ahead.
    std::vector<Slot> key(keys);
    for (size_t r = 0; r < rows; ++r) {
      if (r + kPrefetchAhead < rows) {
        if (table_.collated) {
          table_.collated->prefetch(hashes[r + kPrefetchAhead]);
        } else {
          table_.keyTable->prefetch(hashes[r + kPrefetchAhead]);
        }
      }
      const Slot *values = right.row(r);
      for (size_t k = 0; k < keys; ++k) key[k] = values[columns[k]];
      if (!insert(static_cast<uint32_t>(r), key.data(), &hashes[r], table_.collated ? &keyHashes[r] : nullptr,
                  error)) {
        return false;
      }
    }
  } else if (table_.keyTable && key_columns(condition_->right_keys, leftWidth_, condition_.get(), &columns)) {
    // Keys read in place, a batch of rows hashed first and their buckets
    // asked for, then looked up: the table is far larger than a cache.
    constexpr size_t kBatch = 32;
    // key_columns() was given the condition here, so only keys compared by bytes are read this
    // way, and a callback-ordered table falls through to the evaluation below.
    std::vector<Slot> batch(kBatch * keys);
    uint64_t batchHashes[kBatch];
    for (size_t r0 = 0; r0 < rows; r0 += kBatch) {
      // The last batch may be short: 100 rows go as 32, 32, 32 and 4.
      const size_t n = std::min(kBatch, rows - r0);
      for (size_t i = 0; i < n; ++i) {
        const Slot *values = right.row(r0 + i);
        for (size_t k = 0; k < keys; ++k) batch[i * keys + k] = values[columns[k]];
        batchHashes[i] = table_.keyTable->hash(&batch[i * keys]);
        table_.keyTable->prefetch(batchHashes[i]);
      }
      for (size_t i = 0; i < n; ++i) {
        if (!insert(static_cast<uint32_t>(r0 + i), &batch[i * keys], &batchHashes[i], nullptr, error)) return false;
      }
    }
  } else {
    // The keys' column numbers count from the start of the joined row, so right values are placed
    // after leftWidth_ slots, with nulls standing in for the left row.
    std::vector<Slot> row(columns_.size(), Slot::null()), key(keys);
    EvalContext ctx;
    ctx.row = row.data();
    for (size_t r = 0; r < rows; ++r) {
      const Slot *values = right.row(r);
      std::copy(values, values + right.width(), row.begin() + static_cast<std::ptrdiff_t>(leftWidth_));
      for (size_t k = 0; k < keys; ++k) {
        if (!condition_->right_keys[k]->eval(ctx, key[k])) {
          *error = ctx.error + at_source_line(static_cast<int64_t>(r + 1), right.name());
          return false;
        }
      }
      if (!insert(static_cast<uint32_t>(r), key.data(), nullptr, nullptr, error)) return false;
    }
  }
  if (table_.collated) {
    table_.collated->freeze();
  } else {
    table_.keyTable->freeze();
  }
  // The capacity of firstRow, taken twice to stand for lastRow as well, counts the spare room
  // those vectors have grown.
  if (!reservation_.cover(held_ + table_.firstRow.capacity() * 2 * sizeof(uint32_t))) return tooLarge();
  // The longest chain gives the most matches one left row can have by key.
  for (uint32_t first : table_.firstRow) {
    size_t n = 0;
    for (uint32_t r = first; r != kNone; r = table_.nextRow[r]) ++n;
    table_.maxMatches = std::max(table_.maxMatches, n);
  }
  // Made only now, because the prober's constructor looks at which kind of table was built.
  makeProber();
  return true;
}

// Files one right row. hash and keyHash may be null, and the table then makes the hashes itself;
// keyHash matters only to a collated table.
bool JoinSource::insert(uint32_t row, const Slot *key, const uint64_t *hash, const uint64_t *keyHash,
                        std::string *error) {
  const size_t keys = table_.keys;
  for (size_t k = 0; k < keys; ++k) {
    if (key[k].is_null()) return true;  // equal to nothing
  }
  size_t group = 0;
  bool inserted = false;
  bool ok = true;
  if (table_.collated && keyHash) {
    table_.collated->find_or_insert(key, *hash, *keyHash, &group, &inserted);
  } else if (table_.collated) {
    ok = table_.collated->find_or_insert(key, &group, &inserted, error);
  } else {
    ok = hash ? table_.keyTable->find_or_insert(key, *hash, &group, &inserted, error)
              : table_.keyTable->find_or_insert(key, &group, &inserted, error);
  }
  if (!ok) return false;
  if (!inserted) {
    // Appends to the chain's end. If rows 0, 3 and 7 share a key, firstRow holds 0, nextRow[0] is
    // 3, nextRow[3] is 7 and nextRow[7] stays kNone.
    table_.nextRow[table_.lastRow[group]] = row;
    table_.lastRow[group] = row;
    return true;
  }
  // Both vectors are indexed by group, which relies on new groups being numbered 0, 1, 2 and so on
  // in order of insertion.
  table_.firstRow.push_back(row);
  table_.lastRow.push_back(row);
  // The key's values and its place in the table's index and store.
  held_ += 2 * sizeof(uint32_t) + keys * (sizeof(Slot) + 16) + 32;
  for (size_t k = 0; k < keys; ++k) held_ += text_bytes(key[k]);
  if (reservation_.cover(held_)) return true;
  *error = budget_ ? budget_too_small(*budget_) : "out of memory";
  return false;
}

// Makes the hashes of all right rows on the pool's threads. False with an empty *error means it
// was not worth it, and build() goes on without them.
bool JoinSource::hash_on_workers(WorkerPool *pool, const std::vector<size_t> &columns, std::vector<uint64_t> *hashes,
                                 std::vector<uint64_t> *keyHashes, std::string *error) {
  // Below this many rows per worker the pool's start costs more than it saves.
  constexpr size_t kRowsPerWorker = 16384;
  const size_t rows = table_.right->rows();
  if (!pool || pool->size() < 2 || rows < 2 * kRowsPerWorker) return false;
  // Each worker gets at least 16384 rows: 40000 rows use two workers even when the pool has eight.
  const size_t n = std::min(pool->size(), rows / kRowsPerWorker);
  // The hashes count against the budget while the table is built.
  const size_t hashBytes = rows * sizeof(uint64_t) * (table_.collated ? 2 : 1);
  if (!reservation_.cover(held_ + hashBytes)) {
    *error = budget_ ? budget_too_small(*budget_) : "out of memory";
    return false;
  }
  hashes->resize(rows);
  if (table_.collated) keyHashes->resize(rows);
  // One char per worker, all zero at first. A vector<bool> would pack flags into shared bytes,
  // which threads must not write at the same time.
  std::unique_ptr<char[]> failed(new char[n]());
  std::vector<std::string> errors(n);
  pool->start([&](size_t w) {
    // The pool may have more threads than there are shares of work.
    if (w >= n) return;
    try {
      // Collators of the worker's own; the orders are only carried along.
      std::vector<std::unique_ptr<CollationKey>> collators;
      std::vector<GroupColumn> own, bytes;
      if (table_.collated) {
        std::vector<TextOrder *> orders;
        for (const GroupColumn &c : keyColumns_) orders.push_back(c.order);
        if (!open_group_columns(orders, infos_, &collators, &own, &errors[w])) {
          failed[w] = 1;
          return;
        }
        for (const GroupColumn &c : own) bytes.push_back(GroupColumn{c.order, nullptr});
      }
      std::vector<Slot> key(columns.size());
      // The shares are contiguous and do not overlap, so workers write separate elements without a
      // lock: 40000 rows on two workers split into 0 to 19999 and 20000 to 39999.
      for (size_t r = rows * w / n, end = rows * (w + 1) / n; r < end; ++r) {
        const Slot *values = table_.right->row(r);
        for (size_t k = 0; k < columns.size(); ++k) key[k] = values[columns[k]];
        if (table_.collated) {
          (*hashes)[r] = group_hash(key.data(), bytes);
          (*keyHashes)[r] = group_hash(key.data(), own);
        } else {
          (*hashes)[r] = table_.keyTable->hash(key.data());
        }
      }
    } catch (const std::bad_alloc &) {
      failed[w] = 1;
      errors[w] = "out of memory";
    }
  });
  // The task refers to locals of this method, and errors and failed may be read only once the
  // workers are done.
  pool->wait();
  for (size_t w = 0; w < n; ++w) {
    if (failed[w]) {
      *error = errors[w];
      return false;
    }
  }
  return true;
}

// Blocks hold the left input's raw rows, so they are offered only after hand_input_rows(); before
// that this source's rows are joined ones.
std::unique_ptr<LineBlockReader> JoinSource::line_blocks(size_t blockBytes) {
  return inputRows_ ? left_->line_blocks(blockBytes) : nullptr;
}

std::unique_ptr<CsvBlockReader> JoinSource::csv_blocks(size_t blockBytes) {
  return inputRows_ ? left_->csv_blocks(blockBytes) : nullptr;
}

// Refused for a callback-ordered table, whose look-ups are bound to the main connection. After a
// true answer next() no longer joins.
bool JoinSource::hand_input_rows() {
  if (table_.ordered) return false;
  inputRows_ = true;
  return true;
}

std::unique_ptr<RowExpansion> JoinSource::expansion(Connection &conn, std::string *error) const {
  if (table_.ordered) {
    *error = "a join compared through a collation's callback is probed on one connection";
    return nullptr;
  }
  auto calls = std::make_unique<Statement>(conn);
  calls->set_top_level(true);
  auto condition = std::make_unique<JoinCondition>();
  // The condition is bound anew for this connection instead of sharing condition_, which belongs
  // to the source's own prober.
  if (!rebind_(conn, *calls, condition.get(), error)) return nullptr;
  std::vector<TextOrder *> orders;
  for (auto &o : condition->key_orders) {
    if (!o->refresh(error)) return nullptr;
    orders.push_back(o.get());
  }
  std::vector<std::unique_ptr<CollationKey>> collators;
  std::vector<GroupColumn> columns;
  if (table_.collated && !open_group_columns(orders, infos_, &collators, &columns, error)) return nullptr;
  // The table is only read through this prober: its look-ups are the const ones.
  auto &table = const_cast<JoinTable &>(table_);
  // columns points at orders owned by the condition. Moving the unique_ptr leaves those objects
  // where they are, so the pointers still hold.
  return std::make_unique<JoinExpansion>(std::move(calls), std::move(condition), std::move(collators),
                                         std::move(columns), table, kind_, leftWidth_);
}

// Fills up to kBatchRows joined rows and remembers in members where it stopped. At the end of the
// left input it returns false without setting *error.
bool JoinSource::next(Batch &b, std::string *error) {
  b.clear();
  if (inputRows_) return left_->next(b, error);
  b.width = columns_.size();
  outLeftRow_.clear();
  // An error met after some rows were joined waited here while those rows were handed out; now it
  // is reported.
  if (!pending_.empty()) {
    *error = std::move(pending_);
    pending_.clear();
    return false;
  }
  // An error must not swallow rows already in the batch: with rows present it is put off to the
  // next call, otherwise it is reported at once.
  auto fail = [&](const std::string &message) {
    if (b.rows() == 0) {
      *error = message;
      return false;
    }
    pending_ = message;
    return true;
  };
  std::string failure;
  while (b.rows() < kBatchRows) {
    if (!inRow_) {
      if (leftRow_ >= leftBatch_.rows()) {
        // The rows handed out view the left batch's texts: it is refilled
        // only once they are taken.
        if (b.rows() > 0) return true;
        std::string readFailure;
        if (!left_->next(leftBatch_, &readFailure)) {
          if (!readFailure.empty()) *error = readFailure;
          return false;
        }
        leftRow_ = 0;
        // Needed after each refill, as the prober's pointer and hashes belong to the previous
        // batch. An empty batch simply leads to another read.
        prober_->begin(leftBatch_.values.data(), leftBatch_.rows());
        continue;
      }
      if (!prober_->start(leftRow_, &failure)) {
        const std::string message = failure + at_left_row();
        ++leftRow_;  // not tried again
        return fail(message);
      }
      inRow_ = true;
    }
    int got = 1;
    // Room is tested before the prober moves on, since a match fetched with no room left would be
    // lost.
    while (b.rows() < kBatchRows && (got = prober_->next(&failure)) == 1) {
      b.values.insert(b.values.end(), prober_->row(), prober_->row() + prober_->width());
      b.lines.push_back(leftBatch_.lines[leftRow_]);
      // Notes which left row each joined row came from, for unread_from().
      outLeftRow_.push_back(leftRow_);
    }
    if (got < 0) {
      const std::string message = failure + at_left_row();
      inRow_ = false;
      ++leftRow_;
      return fail(message);
    }
    // inRow_ stays true, so the next call resumes this row without start(): a left row with 5000
    // matches fills batches of 2048 and 2048, and its last 904 go into a third.
    if (got == 1) break;  // the batch is full, the row goes on in the next
    inRow_ = false;
    ++leftRow_;
  }
  return true;
}

// Translates a joined row of the last batch into a left row to give back from. A left row with at
// least one joined row kept counts as used, even if it has more matches.
void JoinSource::unread_from(size_t first) {
  if (inputRows_) {
    left_->unread_from(first);
    return;
  }
  size_t from = inRow_ ? leftRow_ + 1 : leftRow_;
  // If joined rows came from left rows 0, 0, 2, 2, then first = 2 gives back from left row 1,
  // which had no output, and first = 3 from left row 3.
  if (first < outLeftRow_.size()) from = first == 0 ? outLeftRow_[0] : outLeftRow_[first - 1] + 1;
  left_->unread_from(from);
}

}  // namespace tabulon::sql
