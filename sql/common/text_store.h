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
      const size_t cap = std::max(blocks_.empty() ? kFirstBlockUnits : kBlockUnits, maxUnits + 1);
      blocks_.push_back(allocate_large_block<Unit>(cap));
      cap_ = cap;
      used_ = 0;
      total_ += cap;
    }
    return blocks_.back().get() + used_;
  }
  std::basic_string_view<Unit> commit(size_t units) {
    Unit *start = blocks_.back().get() + used_;
    start[units] = Unit(0);
    used_ += units + 1;
    usedTotal_ += units + 1;
    return std::basic_string_view<Unit>(start, units);
  }
  // Units allocated, for the memory reports of the benchmarks.
  size_t allocated_units() const { return total_; }
  // Units holding texts and their terminators, for memory budgets.
  size_t used_units() const { return usedTotal_; }

 private:
  std::vector<LargeBlock<Unit>> blocks_;
  size_t cap_ = 0;
  size_t used_ = 0;
  size_t total_ = 0;
  size_t usedTotal_ = 0;
};

using TextStore = BasicTextStore<char>;
using Text16Store = BasicTextStore<char16_t>;

}  // namespace tabulon::sql
