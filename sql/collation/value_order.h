// The one order of values that ORDER BY, GROUP BY, DISTINCT and comparisons
// share: NULL before numbers before texts; numbers (INTEGER and REAL in one
// rank) by value, exactly, so that 1 and 1.0 are equal; texts by their
// TextOrder (bytes, or a collation). KeyForm is a value converted once into
// the form its order compares, so that sorting and grouping many keys
// convert each text once rather than at every comparison.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/value.h"
#include "sql/collation/text_order.h"

namespace tabulon::sql {

// Sixteen bytes, so that a sort's random reads touch little memory.
struct KeyForm {
  union {
    int64_t integer;
    double real;
    const void *data;  // a text: UTF-16 units for a UTF-16 collation, else its bytes
  };
  uint32_t bytes;
  uint8_t rank;  // the ValueType
  // A text too long to convert for a collation, left in its bytes: only
  // its holder can compare it (ORDER BY compares such texts by their bytes).
  bool raw;
  ValueType type() const { return static_cast<ValueType>(rank); }
};

// Where a type ranks: INTEGER and REAL share one.
inline int rank_of(ValueType t) { return t == ValueType::Real ? static_cast<int>(ValueType::Integer) : static_cast<int>(t); }

// Values of two different ranks (two numbers are compared by value).
inline int compare_ranks(ValueType x, ValueType y) { return rank_of(x) < rank_of(y) ? -1 : 1; }

inline int compare_integers(int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

inline bool same_bytes(const void *a, size_t aBytes, const void *b, size_t bBytes) {
  return aBytes == bBytes && (aBytes == 0 || std::memcmp(a, b, aBytes) == 0);
}

// A text in the form order compares it: its bytes, or units already
// converted (utf16, when the order wants UTF-16).
inline KeyForm key_form(const Slot &s, const TextOrder &order, std::u16string_view utf16) {
  KeyForm f;
  f.integer = is_number(s.type) ? s.integer : 0;  // a REAL's bits, through the union
  f.bytes = 0;
  f.rank = static_cast<uint8_t>(s.type);
  f.raw = false;
  if (s.type != ValueType::Text) return f;
  if (!order.is_bytes() && order.wants_utf16()) {
    f.data = utf16.data();
    f.bytes = static_cast<uint32_t>(utf16.size() * 2);
  } else {
    f.data = s.text.data();
    f.bytes = static_cast<uint32_t>(s.text.size());
  }
  return f;
}

// Two key forms made for the same order. Identical forms are equal however
// a collation orders, and never reach its callback.
inline int compare_key_forms(const KeyForm &x, const KeyForm &y, const TextOrder &order) {
  if (is_number(x.type()) && is_number(y.type())) {
    return compare_number_parts(x.type(), x.integer, x.real, y.type(), y.integer, y.real);
  }
  if (x.rank != y.rank) return compare_ranks(x.type(), y.type());
  if (x.type() == ValueType::Null) return 0;
  if (order.is_bytes()) {
    return compare_bytes(std::string_view(static_cast<const char *>(x.data), x.bytes),
                         std::string_view(static_cast<const char *>(y.data), y.bytes));
  }
  if (same_bytes(x.data, x.bytes, y.data, y.bytes)) return 0;
  return order.compare_prepared(x.data, x.bytes, y.data, y.bytes);
}

}  // namespace tabulon::sql
