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
};

}  // namespace tabulon::sql
