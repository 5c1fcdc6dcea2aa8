#include "sql/exec/order/sorter.h"

#include <algorithm>

#include "sql/exec/pipeline/statement_control.h"

namespace tabulon::sql {
namespace {

// A top-N sort holds this many rows at least before it prunes, so that a
// small LIMIT does not sort a handful of rows again and again.
constexpr size_t kLeastPrune = 4096;

}  // namespace

Sorter::Sorter(size_t width, const std::vector<SortKey> &keys, size_t runRows, SortBounds bounds)
    : keys_(keys),
      compare_(keys_),
      blockRows_(runRows == 0 ? HeldRows::kBlockRows : runRows),
      rows_(width, blockRows_),
      bounds_(std::move(bounds)),
      memory_(bounds_.budget) {
  scratch_.resize(width);
  incoming_.resize(width);
  if (bounds_.keep != SIZE_MAX && bounds_.keep <= (SIZE_MAX - kLeastPrune) / 2) {
    pruneAt_ = std::max(2 * bounds_.keep, kLeastPrune);
  }
}

size_t Sorter::held_bytes() const {
  // Each row: its values, its index in a sorted run; and the texts.
  return rows_.size() * (rows_.width() * sizeof(Held) + sizeof(uint32_t)) + texts_.used_units();
}

void Sorter::start_afresh() {
  hasCutoff_ = false;
  merger_.reset();
  runs_.clear();
  rows_.clear();
  texts_.clear();
}

bool Sorter::add(const Slot *row, std::string *error) {
  const size_t width = rows_.width();
  if (hasCutoff_) {
    // Not better than the worst row kept: it would never be printed (a tie
    // goes to the row kept, which came first).
    for (size_t i = 0; i < width; ++i) incoming_[i] = hold(row[i]);
    if (compare_.compare_rows(incoming_.data(), rows_.row(bounds_.keep - 1)) >= 0) return true;
  }
  for (size_t i = 0; i < width; ++i) {
    scratch_[i] = row[i];
    if (row[i].type == ValueType::Text) scratch_[i].text = texts_.add(row[i].text);
  }
  rows_.add(scratch_.data());
  if (rows_.size() >= pruneAt_ && !prune(error)) return false;
  if (memory_.cover(held_bytes())) return true;
  if (rows_.size() == 1 && !spilled_) {
    *error = budget_too_small(*bounds_.budget);
    return false;
  }
  return write_run(error);
}

bool Sorter::sort(std::string *error) {
  for (const SortKey &k : keys_) {
    if (!k.order->refresh(error)) return false;
  }
  runs_.clear();
  runs_.resize(rows_.blocks());
  std::vector<RunRange> ranges;
  for (size_t b = 0; b < runs_.size(); ++b) {
    sort_run({{rows_.block(b), rows_.rows_in_block(b), rows_.first_of(b)}}, rows_.width(), compare_, runs_[b]);
    ranges.push_back({runs_[b].rows.get(), runs_[b].rows.get() + runs_[b].size});
  }
  merger_ = std::make_unique<RunMerger>(rows_, compare_, std::move(ranges));
  return true;
}

const Slot *Sorter::next_row() {
  uint32_t r = 0;
  if (!merger_ || !merger_->next(&r)) return nullptr;
  const Held *h = rows_.row(r);
  for (size_t c = 0; c < rows_.width(); ++c) scratch_[c] = slot_of(h[c]);
  return scratch_.data();
}

bool Sorter::prune(std::string *error) {
  if (!sort(error)) return false;
  // The best rows, in their order: ties among them stay in input order,
  // and every row still to come ties after them.
  HeldRows kept(rows_.width(), blockRows_);
  TextStore keptTexts;
  std::vector<Slot> row(rows_.width());
  for (size_t n = 0; n < bounds_.keep; ++n) {
    uint32_t r;
    if (!merger_->next(&r)) break;
    const Held *h = rows_.row(r);
    for (size_t c = 0; c < row.size(); ++c) {
      row[c] = slot_of(h[c]);
      if (row[c].type == ValueType::Text) row[c].text = keptTexts.add(row[c].text);
    }
    kept.add(row.data());
  }
  merger_.reset();
  runs_.clear();
  hasCutoff_ = kept.size() == bounds_.keep;
  rows_ = std::move(kept);
  texts_ = std::move(keptTexts);
  return true;
}

bool Sorter::write_run(std::string *error) {
  if (!spilled_) {
    spilled_ = std::make_unique<SpilledRuns>(rows_.width(), keys_, bounds_.temp_directory,
                                             std::clamp<size_t>(memory_.held() / 8, 65536, size_t{1} << 20));
  }
  if (rows_.size() > 0) {
    if (!sort(error) || !spilled_->add_sorted(rows_, *merger_, error)) return false;
  }
  start_afresh();
  return true;
}

bool Sorter::spill(std::string *error) {
  if (!write_run(error)) return false;
  rows_.release();
  texts_.release();
  memory_.release();
  return true;
}

bool Sorter::finish(RowWindow &window, std::string *error) {
  if (spilled_) {
    if (!spill(error)) return false;
    return spilled_->emit(window, error);
  }
  if (!sort(error)) return false;
  while (!window.full()) {
    if (interrupt_requested()) {
      *error = kInterruptedMessage;
      return false;
    }
    const Slot *row = next_row();
    if (!row) break;
    window.emit(row);
  }
  return true;
}

}  // namespace tabulon::sql
