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
  c = c < 0 ? -1 : 1;
  return descending ? -c : c;
}

int compare_types(ValueType x, ValueType y) {
  return static_cast<int>(x) < static_cast<int>(y) ? -1 : 1;
}

int compare_integers(int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

bool same_bytes(const void *a, size_t aBytes, const void *b, size_t bBytes) {
  return aBytes == bBytes && (aBytes == 0 || std::memcmp(a, b, aBytes) == 0);
}

}  // namespace

RowOrder::RowOrder(const std::vector<SortKey> &keys) : keys_(keys) {
  converts_ = !keys_.empty() && !keys_[0].order->is_bytes() && keys_[0].order->wants_utf16();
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
    k.integer = h.integer;
  } else if (converts_ && h.size <= kLongestCollated) {
    k.data = units;
    k.bytes = static_cast<uint32_t>(utf8_to_utf16_into(std::string_view(h.data, h.size), units) * 2);
  } else {
    k.data = h.data;
    k.bytes = h.size;
    k.raw = !keys_[0].order->is_bytes() && h.size > kLongestCollated;
  }
  return k;
}

int RowOrder::compare_first(const FirstKey &a, const Held *ra, const FirstKey &b, const Held *rb) const {
  const SortKey &key = keys_[0];
  if (a.rank != b.rank) return sign(compare_types(a.type(), b.type()), key.descending);
  if (a.type() == ValueType::Null) return 0;
  if (a.type() == ValueType::Integer) return sign(compare_integers(a.integer, b.integer), key.descending);
  const TextOrder &order = *key.order;
  if (order.is_bytes()) {
    const std::string_view x(static_cast<const char *>(a.data), a.bytes);
    const std::string_view y(static_cast<const char *>(b.data), b.bytes);
    return sign(compare_bytes(x, y), key.descending);
  }
  if (a.raw || b.raw) {
    const Held &x = ra[key.column], &y = rb[key.column];
    return sign(compare_bytes(std::string_view(x.data, x.size), std::string_view(y.data, y.size)),
                key.descending);
  }
  // Identical forms are equal however the collation orders.
  if (same_bytes(a.data, a.bytes, b.data, b.bytes)) return 0;
  return sign(order.compare_prepared(a.data, a.bytes, b.data, b.bytes), key.descending);
}

int RowOrder::compare_from(size_t k, const Held *a, const Held *b) {
  for (; k < keys_.size(); ++k) {
    const SortKey &key = keys_[k];
    const Held &x = a[key.column], &y = b[key.column];
    int c;
    if (x.type != y.type) {
      c = compare_types(x.type, y.type);
    } else if (x.type == ValueType::Null) {
      c = 0;
    } else if (x.type == ValueType::Integer) {
      c = compare_integers(x.integer, y.integer);
    } else if (same_bytes(x.data, x.size, y.data, y.size)) {
      c = 0;
    } else {
      // Converted into the order's own buffers for this comparison.
      c = key.order->compare_utf8(std::string_view(x.data, x.size), std::string_view(y.data, y.size));
    }
    if (c != 0) return sign(c, key.descending);
  }
  return 0;
}

}  // namespace tabulon::sql
