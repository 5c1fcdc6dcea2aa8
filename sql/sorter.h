// ORDER BY: holds the rows to sort, each value once (texts in large blocks,
// a sort key that is also an output column shares its text), and sorts
// them stably, comparing texts where they lie: bytes with memcmp, a
// collation through its callback on a form converted once per row.
#pragma once

#include <cstdint>
#include <memory>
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
  size_t size() const { return rows_; }
  // The i-th row in sorted order, valid until the next call.
  const Slot *row(size_t i);
  // Bytes held, for the memory reports of the benchmarks.
  size_t bytes_held() const;

 private:
  // A value as held: half the size of a Slot. For a collated key's form,
  // data points at UTF-16 units and size counts them.
  struct Held {
    union {
      const char *data;
      int64_t integer;
    };
    uint32_t size;
    ValueType type;
  };
  // A row in the order being sorted, with the start of its first key at
  // hand when that key is in byte order: most comparisons are settled by
  // the prefix, without touching the rows.
  struct Entry {
    uint64_t prefix;
    uint32_t row;
    uint8_t rank;  // the first key's type: NULL, integer, text
  };
  static constexpr size_t kChunkRows = 16384;

  // Row r's values, then the forms of its collated keys. Rows live in chunks
  // of a fixed size, so that growing never copies what is held.
  const Held *held(uint32_t r) const {
    return chunks_[r / kChunkRows].get() + (r % kChunkRows) * stride_;
  }
  int compare(uint32_t a, uint32_t b) const;
  Entry entry(uint32_t row) const;

  size_t width_;
  std::vector<SortKey> keys_;
  std::vector<size_t> formOf_;  // per key: its form's index past the values, or SIZE_MAX
  size_t stride_;
  size_t rows_ = 0;
  std::vector<std::unique_ptr<Held[]>> chunks_;
  std::vector<Entry> order_;
  std::vector<Slot> scratch_;
  TextStore texts_;
  Text16Store texts16_;
  bool prefixed_ = false;
};

}  // namespace tabulon::sql
