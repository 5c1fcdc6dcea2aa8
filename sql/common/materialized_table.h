// The rows of a statement kept for another one to read: a FROM subquery, a
// WITH name, a set operation's inputs and result, a subquery's values. Rows
// of values one after the other, their texts in large blocks, held against
// the statement's memory budget. Read by any number of sources at once,
// none of which changes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "sql/common/large_block.h"
#include "sql/common/memory_budget.h"
#include "sql/common/slot.h"
#include "sql/common/text_store.h"

namespace tabulon::sql {

class MaterializedTable {
 public:
  // name: how a message names the table ('t', or 'subquery').
  MaterializedTable(std::vector<std::string> columns, std::string name, MemoryBudget *budget)
      : columns_(std::move(columns)), name_(std::move(name)), reservation_(budget) {}
  MaterializedTable(const MaterializedTable &) = delete;
  MaterializedTable &operator=(const MaterializedTable &) = delete;

  const std::vector<std::string> &columns() const { return columns_; }
  const std::string &name() const { return name_; }
  size_t width() const { return columns_.size(); }
  size_t rows() const { return width() == 0 ? emptyRows_ : values_.size() / width(); }
  const Slot *row(size_t i) const { return values_.data() + i * width(); }

  // Copies a row of width() values in. False, keeping nothing of it, when
  // the memory budget cannot hold it.
  bool append(const Slot *values) {
    if (width() == 0) {
      ++emptyRows_;
      return true;
    }
    size_t bytes = 0;
    for (size_t c = 0; c < width(); ++c) {
      if (values[c].type == ValueType::Text) bytes += values[c].text.size() + 1;
    }
    const size_t slots = values_.size() + width();
    const size_t capacity = std::max(values_.capacity(), slots);
    if (!reservation_.cover(texts_.used_units() + bytes + capacity * 2 * sizeof(Slot))) return false;
    for (size_t c = 0; c < width(); ++c) {
      Slot s = values[c];
      if (s.type == ValueType::Text) s = Slot::of_text(texts_.add(s.text), true);
      values_.push_back(s);
    }
    return true;
  }

 private:
  std::vector<std::string> columns_;
  std::string name_;
  LargeVector<Slot> values_;  // in huge pages once large: few faults for millions of rows
  size_t emptyRows_ = 0;
  TextStore texts_;
  // Covers the texts and room for the row vector twice over (it doubles
  // when it grows).
  MemoryReservation reservation_;
};

}  // namespace tabulon::sql
