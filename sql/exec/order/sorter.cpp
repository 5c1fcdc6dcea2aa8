#include "sql/exec/order/sorter.h"

namespace tabulon::sql {

Sorter::Sorter(size_t width, std::vector<SortKey> keys, size_t runRows)
    : keys_(std::move(keys)), compare_(keys_), rows_(width, runRows == 0 ? HeldRows::kBlockRows : runRows) {
  scratch_.resize(width);
}

void Sorter::add(const Slot *row) {
  const size_t width = rows_.width();
  for (size_t i = 0; i < width; ++i) {
    scratch_[i] = row[i];
    if (row[i].type == ValueType::Text) scratch_[i].text = texts_.add(row[i].text);
  }
  rows_.add(scratch_.data());
}

const Slot *Sorter::next_row() {
  uint32_t r = 0;
  if (!merger_ || !merger_->next(&r)) return nullptr;
  const Held *h = rows_.row(r);
  for (size_t c = 0; c < rows_.width(); ++c) scratch_[c] = slot_of(h[c]);
  return scratch_.data();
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

}  // namespace tabulon::sql
