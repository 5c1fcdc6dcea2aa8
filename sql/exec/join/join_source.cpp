#include "sql/exec/join/join_source.h"

#include "sql/common/source_place.h"

namespace tabulon::sql {
namespace {

// Joined rows per batch: a left row with many matches fills several.
constexpr size_t kBatchRows = 2048;
// How far ahead of its look-up a row's bucket is asked for.
constexpr size_t kPrefetchAhead = 16;

size_t text_bytes(const Slot &s) { return s.type == ValueType::Text ? s.text.size() + 1 : 0; }

}  // namespace

JoinSource::JoinSource(std::unique_ptr<Source> left, std::shared_ptr<const MaterializedTable> right, JoinKind kind,
                       std::unique_ptr<Statement> calls, std::unique_ptr<JoinCondition> condition,
                       MemoryBudget *budget)
    : left_(std::move(left)),
      right_(std::move(right)),
      kind_(kind),
      calls_(std::move(calls)),
      condition_(std::move(condition)),
      budget_(budget),
      reservation_(budget) {
  columns_ = left_->columns();
  leftWidth_ = columns_.size();
  columns_.insert(columns_.end(), right_->columns().begin(), right_->columns().end());
  row_.assign(columns_.size(), Slot::null());
  probe_.resize(condition_->left_keys.size());
}

JoinSource::~JoinSource() = default;

std::string JoinSource::at_left_row() const {
  return at_source_line(leftBatch_.lines[leftRow_], left_->name());
}

bool JoinSource::build(const KnownCollations &known, std::string *error) {
  const size_t keys = condition_->left_keys.size();
  const size_t rows = right_->rows();
  auto tooLarge = [&] {
    *error = budget_ ? budget_too_small(*budget_) : "out of memory";
    return false;
  };
  if (rows >= kNone) return tooLarge();
  if (keys == 0) return true;
  std::vector<TextOrder *> orders;
  std::vector<const CollationInfo *> infos;
  bool collated = false, allKnown = true;
  for (auto &o : condition_->key_orders) {
    if (!o->refresh(error)) return false;
    orders.push_back(o.get());
    const CollationInfo *info = o->is_bytes() ? nullptr : known.find(o->name());
    collated = collated || !o->is_bytes();
    allKnown = allKnown && (o->is_bytes() || info);
    infos.push_back(info);
  }
  if (collated && allKnown) {
    std::vector<GroupColumn> columns;
    if (!open_group_columns(orders, infos, &collators_, &columns, error)) return false;
    collated_ = std::make_unique<CollatedGroups>(std::move(columns));
  } else {
    // Bytes, or a collation we have no collator for: an ordered index
    // through its compare callback.
    keyTable_ = std::make_unique<KeyTable>(std::move(orders));
  }
  nextRow_.assign(rows, kNone);
  held_ = rows * sizeof(uint32_t);
  std::vector<size_t> columns;
  if (keyTable_ && keys_are_columns(condition_->right_keys, leftWidth_, &columns)) {
    // Keys read in place, a batch of rows hashed first and their buckets
    // asked for, then looked up: the table is far larger than a cache.
    constexpr size_t kBatch = 32;
    std::vector<Slot> batch(kBatch * keys);
    uint64_t hashes[kBatch];
    for (size_t r0 = 0; r0 < rows; r0 += kBatch) {
      const size_t n = std::min(kBatch, rows - r0);
      for (size_t i = 0; i < n; ++i) {
        const Slot *values = right_->row(r0 + i);
        for (size_t k = 0; k < keys; ++k) batch[i * keys + k] = values[columns[k]];
        hashes[i] = keyTable_->hash(&batch[i * keys]);
        keyTable_->prefetch(hashes[i]);
      }
      for (size_t i = 0; i < n; ++i) {
        if (!insert(static_cast<uint32_t>(r0 + i), &batch[i * keys], &hashes[i], error)) return false;
      }
    }
  } else {
    EvalContext ctx;
    ctx.row = row_.data();
    for (size_t r = 0; r < rows; ++r) {
      const Slot *values = right_->row(r);
      std::copy(values, values + right_->width(), row_.begin() + static_cast<std::ptrdiff_t>(leftWidth_));
      for (size_t k = 0; k < keys; ++k) {
        if (!condition_->right_keys[k]->eval(ctx, probe_[k])) {
          *error = ctx.error + at_source_line(static_cast<int64_t>(r + 1), right_->name());
          return false;
        }
      }
      if (!insert(static_cast<uint32_t>(r), probe_.data(), nullptr, error)) return false;
    }
  }
  if (keyTable_) keys_are_columns(condition_->left_keys, 0, &leftKeyColumns_);
  if (collated_) {
    collated_->freeze();
  } else {
    keyTable_->freeze();
  }
  if (!reservation_.cover(held_ + firstRow_.capacity() * 2 * sizeof(uint32_t))) return tooLarge();
  return true;
}

bool JoinSource::keys_are_columns(const std::vector<NodePtr> &keys, size_t offset, std::vector<size_t> *columns) const {
  columns->clear();
  for (size_t k = 0; k < keys.size(); ++k) {
    size_t c = 0;
    if (!keys[k]->column(&c) || c < offset || !condition_->key_orders[k]->is_bytes()) {
      columns->clear();
      return false;
    }
    columns->push_back(c - offset);
  }
  return true;
}

bool JoinSource::insert(uint32_t row, const Slot *key, const uint64_t *hash, std::string *error) {
  const size_t keys = condition_->left_keys.size();
  for (size_t k = 0; k < keys; ++k) {
    if (key[k].is_null()) return true;  // equal to nothing
  }
  size_t group = 0;
  bool inserted = false;
  const bool ok = collated_ ? collated_->find_or_insert(key, &group, &inserted, error)
                  : hash    ? keyTable_->find_or_insert(key, *hash, &group, &inserted, error)
                            : keyTable_->find_or_insert(key, &group, &inserted, error);
  if (!ok) return false;
  if (!inserted) {
    nextRow_[lastRow_[group]] = row;
    lastRow_[group] = row;
    return true;
  }
  firstRow_.push_back(row);
  lastRow_.push_back(row);
  // The key's values and its place in the table's index and store.
  held_ += 2 * sizeof(uint32_t) + keys * (sizeof(Slot) + 16) + 32;
  for (size_t k = 0; k < keys; ++k) held_ += text_bytes(key[k]);
  if (reservation_.cover(held_)) return true;
  *error = budget_ ? budget_too_small(*budget_) : "out of memory";
  return false;
}

void JoinSource::hash_left_keys() {
  leftHashes_.clear();
  if (leftKeyColumns_.empty()) return;
  const size_t keys = leftKeyColumns_.size();
  leftKeys_.resize(leftBatch_.rows() * keys);
  for (size_t r = 0; r < leftBatch_.rows(); ++r) {
    const Slot *values = leftBatch_.row(r);
    Slot *key = &leftKeys_[r * keys];
    for (size_t k = 0; k < keys; ++k) key[k] = values[leftKeyColumns_[k]];
    leftHashes_.push_back(keyTable_->hash(key));
  }
  for (size_t r = 0; r < std::min(kPrefetchAhead, leftHashes_.size()); ++r) keyTable_->prefetch(leftHashes_[r]);
}

bool JoinSource::find(const Slot *probe, size_t *group, std::string *error) {
  bool inserted = false;
  return collated_ ? collated_->find_or_insert(probe, group, &inserted, error)
                   : keyTable_->find_or_insert(probe, group, &inserted, error);
}

bool JoinSource::first_candidate(uint32_t *row, std::string *error) {
  *row = kNone;
  const size_t keys = condition_->left_keys.size();
  if (keys == 0) {
    if (right_->rows() > 0) *row = 0;
    return true;
  }
  size_t group = SIZE_MAX;
  if (!leftHashes_.empty()) {
    if (leftRow_ + kPrefetchAhead < leftHashes_.size()) keyTable_->prefetch(leftHashes_[leftRow_ + kPrefetchAhead]);
    const Slot *key = &leftKeys_[leftRow_ * keys];
    for (size_t k = 0; k < keys; ++k) {
      if (key[k].is_null()) return true;
    }
    bool inserted = false;
    if (!keyTable_->find_or_insert(key, leftHashes_[leftRow_], &group, &inserted, error)) return false;
    if (group != SIZE_MAX) *row = firstRow_[group];
    return true;
  }
  EvalContext ctx;
  ctx.row = row_.data();
  for (size_t k = 0; k < keys; ++k) {
    if (!condition_->left_keys[k]->eval(ctx, probe_[k])) {
      *error = ctx.error + at_left_row();
      return false;
    }
    if (probe_[k].is_null()) return true;
  }
  if (!find(probe_.data(), &group, error)) return false;
  if (group != SIZE_MAX) *row = firstRow_[group];
  return true;
}

uint32_t JoinSource::next_candidate(uint32_t row) const {
  if (!condition_->left_keys.empty()) return nextRow_[row];
  return row + 1 < right_->rows() ? row + 1 : kNone;
}

bool JoinSource::next(Batch &b, std::string *error) {
  b.clear();
  b.width = columns_.size();
  const size_t rightWidth = right_->width();
  const auto rightPart = row_.begin() + static_cast<std::ptrdiff_t>(leftWidth_);
  EvalContext ctx;
  ctx.row = row_.data();
  outLeftRow_.clear();
  auto emit = [&] {
    b.values.insert(b.values.end(), row_.begin(), row_.end());
    b.lines.push_back(leftBatch_.lines[leftRow_]);
    outLeftRow_.push_back(leftRow_);
  };
  while (b.rows() < kBatchRows) {
    if (!inRow_) {
      if (leftRow_ >= leftBatch_.rows()) {
        // The rows handed out view the left batch's texts: it is refilled
        // only once they are taken.
        if (b.rows() > 0) return true;
        std::string failure;
        if (!left_->next(leftBatch_, &failure)) {
          if (!failure.empty()) *error = failure;
          return false;
        }
        leftRow_ = 0;
        hash_left_keys();
        continue;
      }
      const Slot *left = leftBatch_.row(leftRow_);
      std::copy(left, left + leftWidth_, row_.begin());
      std::fill(rightPart, row_.end(), Slot::null());
      if (!first_candidate(&candidate_, error)) return false;
      inRow_ = true;
      matched_ = false;
    }
    while (candidate_ != kNone && b.rows() < kBatchRows) {
      const uint32_t r = candidate_;
      candidate_ = next_candidate(r);
      const Slot *right = right_->row(r);
      std::copy(right, right + rightWidth, rightPart);
      if (condition_->filter) {
        Slot keep;
        if (!condition_->filter->eval(ctx, keep)) {
          *error = ctx.error + at_left_row();
          return false;
        }
        if (truth(keep) != 1) continue;
      }
      emit();
      matched_ = true;
    }
    if (candidate_ != kNone || b.rows() >= kBatchRows) break;
    if (kind_ == JoinKind::Left && !matched_) {
      std::fill(rightPart, row_.end(), Slot::null());
      emit();
    }
    inRow_ = false;
    ++leftRow_;
  }
  return true;
}

void JoinSource::unread_from(size_t first) {
  size_t from = inRow_ ? leftRow_ + 1 : leftRow_;
  if (first < outLeftRow_.size()) from = first == 0 ? outLeftRow_[0] : outLeftRow_[first - 1] + 1;
  left_->unread_from(from);
}

}  // namespace tabulon::sql
