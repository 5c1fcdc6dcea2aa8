/*
 * Orders held rows key by key, taking the first key in a form prepared once and the later keys
 * straight from the rows. A caller sizes a buffer with units_for, lets first_key fill it, and
 * keeps it as long as the FirstKey is in use, since a converted key points into it. compare_first
 * settles two prepared keys; compare_from takes over for ties, or compares whole rows from key 0.
 */
#include "sql/exec/order/row_order.h"

#include <climits>
#include <cstring>

namespace tabulon::sql {
namespace {

// Texts this long are compared by their bytes: the collation's lengths are
// ints of bytes.
constexpr size_t kLongestCollated = INT_MAX / 2;

int sign(int c, bool descending) {
  if (c == 0) return 0;
  // Cut down to -1 or 1 before it may be negated, since negating INT_MIN would overflow.
  c = c < 0 ? -1 : 1;
  return descending ? -c : c;
}

}  // namespace

RowOrder::RowOrder(const std::vector<SortKey> &keys) : keys_(keys) {
  converts_ = !keys_.empty() && !keys_[0].order->is_bytes() && keys_[0].order->wants_utf16();
  prefixed_ = !keys_.empty() && keys_[0].order->is_bytes();
  descendingFirst_ = !keys_.empty() && keys_[0].descending;
}

size_t RowOrder::units_for(const Held *row) const {
  if (!converts_) return 0;
  const Held &h = row[keys_[0].column];
  return h.type == ValueType::Text && h.size <= kLongestCollated ? h.size : 0;
}

FirstKey RowOrder::first_key(const Held *row, char16_t *units) const {
  const Held &h = row[keys_[0].column];
  FirstKey k;
  k.rank = static_cast<uint8_t>(h.type);
  k.raw = false;
  k.bytes = 0;
  if (h.type != ValueType::Text) {
    k.integer = h.integer;  // a REAL's bits too
  } else if (converts_ && h.size <= kLongestCollated) {
    k.data = units;
    // k.bytes counts bytes, not units: "abc" becomes 3 units and 6 bytes.
    k.bytes = static_cast<uint32_t>(utf8_to_utf16_into(std::string_view(h.text, h.size), units) * 2);
  } else {
    k.data = h.text;
    k.bytes = h.size;
    k.raw = !keys_[0].order->is_bytes() && h.size > kLongestCollated;
  }
  return k;
}

int RowOrder::compare_first(const FirstKey &a, const Held *ra, const FirstKey &b, const Held *rb) const {
  const SortKey &key = keys_[0];
  // An overlong text has no units, so if either side is raw both are compared by the bytes in
  // their rows, even where the other was converted.
  if (a.rank == b.rank && (a.raw || b.raw)) {
    const Held &x = ra[key.column], &y = rb[key.column];
    return sign(compare_bytes(std::string_view(x.text, x.size), std::string_view(y.text, y.size)),
                key.descending);
  }
  return sign(compare_key_forms(a, b, *key.order), key.descending);
}

int RowOrder::compare_from(size_t k, const Held *a, const Held *b) {
  for (; k < keys_.size(); ++k) {
    const SortKey &key = keys_[k];
    const Held &x = a[key.column], &y = b[key.column];
    int c;
    // Tested before the types are, so that two numbers of different types meet as numbers and not
    // by rank.
    if (is_number(x.type) && is_number(y.type)) {
      c = compare_number_parts(x.type, x.integer, x.real, y.type, y.integer, y.real);
    } else if (x.type != y.type) {
      c = compare_ranks(x.type, y.type);
    } else if (x.type == ValueType::Null) {
      c = 0;
    } else if (same_bytes(x.text, x.size, y.text, y.size)) {
      c = 0;
    } else {
      // Converted into the order's own buffers for this comparison.
      c = key.order->compare_utf8(std::string_view(x.text, x.size), std::string_view(y.text, y.size));
    }
    if (c != 0) return sign(c, key.descending);
  }
  return 0;
}

}  // namespace tabulon::sql
