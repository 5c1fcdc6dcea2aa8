// A map from each entry of a table to a number, such as a key variant to
// its group or a group to its first variant, that is the entry's own index
// for as long as keys are distinct: every variant then makes its own group.
// Such a leading run costs nothing; the numbers are stored from the first
// one that differs. Over millions of distinct keys that is 4 bytes a group
// less for each map.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/common/large_block.h"

namespace tabulon::sql {

class MostlyIdentity {
 public:
  void push_back(uint32_t value) {
    if (rest_.empty() && value == identity_) {
      ++identity_;
    } else {
      rest_.push_back(value);
    }
  }
  uint32_t operator[](size_t i) const {
    return i < identity_ ? static_cast<uint32_t>(i) : rest_[i - identity_];
  }
  size_t size() const { return identity_ + rest_.size(); }

 private:
  size_t identity_ = 0;  // entries [0, identity_) map to themselves
  LargeVector<uint32_t> rest_;
};

}  // namespace tabulon::sql
