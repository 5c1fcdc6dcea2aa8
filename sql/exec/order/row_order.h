// The order of held rows under a statement's ORDER BY keys: NULL before
// integers before texts, integers by value, texts by their key's order;
// each key ascending or descending, the next key deciding ties. The first
// key, which settles most comparisons, can be taken out of its row once in
// the form its order compares (a UTF-16 collation's units), so that a sort
// or a merge converts each text once rather than at every comparison.
// Identical bytes (and identical units) are equal under every collation and
// never reach the collator.
//
// A RowOrder compares through the TextOrders of one connection, and its
// keys convert into buffers of their own: each thread has its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sql/exec/order/held_rows.h"
#include "sql/collation/text_order.h"
#include "sql/collation/value_order.h"
#include "sql/plan/sort_key.h"

namespace tabulon::sql {

// A row's first key as its order compares it.
using FirstKey = KeyForm;

class RowOrder {
 public:
  explicit RowOrder(const std::vector<SortKey> &keys);

  // The first key's texts must be converted into units to be compared.
  bool converts_first() const { return converts_; }
  // UTF-16 units that first_key may write for row (at most one a byte).
  size_t units_for(const Held *row) const;
  // Row's first key; when converts_first(), a text is converted into units.
  FirstKey first_key(const Held *row, char16_t *units) const;

  // A first key's first eight bytes as one number, where its texts compare
  // by their bytes (0 otherwise, and for values that are not texts): two
  // texts whose numbers differ are ordered by them, without reading the
  // texts, which in a large sort lie scattered over memory.
  uint64_t prefix_of(const FirstKey &k) const {
    if (!prefixed_ || k.rank != static_cast<uint8_t>(ValueType::Text)) return 0;
    unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(bytes, k.data, k.bytes < 8 ? k.bytes : 8);
    uint64_t v = 0;
    for (unsigned char b : bytes) v = v << 8 | b;
    return v;
  }
  // Two rows with their first keys and those keys' prefixes.
  int compare(const FirstKey &a, uint64_t pa, const Held *ra, const FirstKey &b, uint64_t pb, const Held *rb) {
    constexpr uint8_t kText = static_cast<uint8_t>(ValueType::Text);
    if (pa != pb && a.rank == kText && b.rank == kText) return (pa < pb) != descendingFirst_ ? -1 : 1;
    return compare(a, ra, b, rb);
  }
  // Two rows with their first keys.
  int compare(const FirstKey &a, const Held *ra, const FirstKey &b, const Held *rb) {
    const int c = compare_first(a, ra, b, rb);
    return c != 0 ? c : compare_from(1, ra, rb);
  }
  // Two rows, texts converted for the comparison.
  int compare_rows(const Held *a, const Held *b) { return compare_from(0, a, b); }

 private:
  int compare_first(const FirstKey &a, const Held *ra, const FirstKey &b, const Held *rb) const;
  int compare_from(size_t key, const Held *a, const Held *b);

  std::vector<SortKey> keys_;
  bool converts_ = false;
  bool prefixed_ = false;  // the first key's texts compare by their bytes
  bool descendingFirst_ = false;
};

}  // namespace tabulon::sql
