// Where ORDER BY, DISTINCT and GROUP BY keep the texts they hold: large
// blocks filled one text after the other, so that a million short texts cost
// a handful of allocations, not a million. A text stays at its place until
// the store goes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "sql/common/large_block.h"

namespace tabulon::sql {

template <typename Unit>
class BasicTextStore {
 public:
  // The first block is small, for the many small stores; the ones after it
  // fill huge pages.
  static constexpr size_t kFirstBlockUnits = (size_t{256} << 10) / sizeof(Unit);
  static constexpr size_t kBlockUnits = kHugePageBytes / sizeof(Unit);

  // A copy of text, followed by a terminator.
  std::basic_string_view<Unit> add(std::basic_string_view<Unit> text) {
    Unit *out = reserve(text.size());
    if (!text.empty()) std::copy(text.begin(), text.end(), out);
    return commit(text.size());
  }
  // Room for up to maxUnits and the terminator; commit() says how many were
  // written. For conversions that write straight into the store.
  Unit *reserve(size_t maxUnits) {
    if (blocks_.empty() || cap_ - used_ < maxUnits + 1) {
      // A block kept by clear() serves again, when it is large enough.
      if (current_ + 1 < blocks_.size() && caps_[current_ + 1] >= maxUnits + 1) {
        ++current_;
      } else {
        const size_t cap = std::max(blocks_.empty() ? kFirstBlockUnits : kBlockUnits, maxUnits + 1);
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(blocks_.empty() ? 0 : current_ + 1),
                       allocate_large_block<Unit>(cap));
        caps_.insert(caps_.begin() + static_cast<std::ptrdiff_t>(caps_.empty() ? 0 : current_ + 1), cap);
        current_ = blocks_.size() == 1 ? 0 : current_ + 1;
        total_ += cap;
      }
      cap_ = caps_[current_];
      used_ = 0;
    }
    return blocks_[current_].get() + used_;
  }
  std::basic_string_view<Unit> commit(size_t units) {
    Unit *start = blocks_[current_].get() + used_;
    start[units] = Unit(0);
    used_ += units + 1;
    usedTotal_ += units + 1;
    return std::basic_string_view<Unit>(start, units);
  }
  // Every text let go; the blocks stay, for the texts added next (a sort
  // that spills fills its memory again and again).
  void clear() {
    current_ = 0;
    used_ = 0;
    cap_ = caps_.empty() ? 0 : caps_[0];
    usedTotal_ = 0;
  }
  // Every text let go, and every block.
  void release() { *this = BasicTextStore(); }
  // Units allocated, for the memory reports of the benchmarks.
  size_t allocated_units() const { return total_; }
  // Units holding texts and their terminators, for memory budgets.
  size_t used_units() const { return usedTotal_; }

 private:
  std::vector<LargeBlock<Unit>> blocks_;
  std::vector<size_t> caps_;  // each block's units
  size_t current_ = 0;        // the block being filled
  size_t cap_ = 0;
  size_t used_ = 0;
  size_t total_ = 0;
  size_t usedTotal_ = 0;
};

using TextStore = BasicTextStore<char>;
using Text16Store = BasicTextStore<char16_t>;

}  // namespace tabulon::sql
