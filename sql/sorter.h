// ORDER BY: holds the rows to sort, each value once (texts in large blocks,
// a sort key that is also an output column shares its text), and sorts
// them stably, comparing texts where they lie: bytes with memcmp, a
// collation through its callback on a form converted once per row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "slot.h"
#include "text_order.h"
#include "text_store.h"

namespace tabulon::sql {

struct SortKey {
  size_t column = 0;  // in the rows given to add()
  TextOrder *order = nullptr;
  bool descending = false;
};

class Sorter {
 public:
  Sorter(size_t width, std::vector<SortKey> keys);
  // Keeps a copy of width values.
  void add(const Slot *row);
  // False with *error when a collation is gone.
  bool sort(std::string *error);
  size_t size() const { return order_.size(); }
  // The i-th row in sorted order.
  const Slot *row(size_t i) const { return rows_.data() + order_[i].row * width_; }
  // Bytes held, for the memory reports of the benchmarks.
  size_t bytes_held() const;

 private:
  // A row in the order being sorted, with the start of its first key at
  // hand when that key is in byte order: most comparisons are settled by
  // the prefix, without touching the rows.
  struct Entry {
    uint64_t prefix;
    uint32_t row;
    uint8_t rank;  // the first key's type: NULL, integer, text
  };
  int compare(uint32_t a, uint32_t b) const;
  Entry entry(uint32_t row) const;

  size_t width_;
  std::vector<SortKey> keys_;
  std::vector<Slot> rows_;
  std::vector<std::u16string_view> forms_;  // per row, one per key (collated UTF-16 keys)
  std::vector<Entry> order_;
  bool prefixed_ = false;
  TextStore texts_;
  Text16Store texts16_;
};

}  // namespace tabulon::sql
