// The one order of values that ORDER BY, GROUP BY, DISTINCT and comparisons
// share: NULL before integers before texts; integers by value; texts by their
// TextOrder (bytes, or a collation). KeyForm is a value converted once into
// the form its order compares, so that sorting and grouping many keys
// convert each text once rather than at every comparison.
//
// A REAL type to come joins INTEGER in one rank of numbers compared by value
// (1 and 1.0 equal): its place is compare_ranks and the number branch of
// compare_key_forms, nothing else.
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
    const void *data;  // a text: UTF-16 units for a UTF-16 collation, else its bytes
  };
  uint32_t bytes;
  uint8_t rank;  // the ValueType
  // A text too long to convert for a collation, left in its bytes: only
  // its holder can compare it (ORDER BY compares such texts by their bytes).
  bool raw;
  ValueType type() const { return static_cast<ValueType>(rank); }
};

// Values of two different types.
inline int compare_ranks(ValueType x, ValueType y) {
  return static_cast<int>(x) < static_cast<int>(y) ? -1 : 1;
}

inline int compare_integers(int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

inline bool same_bytes(const void *a, size_t aBytes, const void *b, size_t bBytes) {
  return aBytes == bBytes && (aBytes == 0 || std::memcmp(a, b, aBytes) == 0);
}

// A text in the form order compares it: its bytes, or units already
// converted (utf16, when the order wants UTF-16).
inline KeyForm key_form(const Slot &s, const TextOrder &order, std::u16string_view utf16) {
  KeyForm f;
  f.integer = s.type == ValueType::Integer ? s.integer : 0;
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
  if (x.rank != y.rank) return compare_ranks(x.type(), y.type());
  if (x.type() == ValueType::Null) return 0;
  if (x.type() == ValueType::Integer) return compare_integers(x.integer, y.integer);
  if (order.is_bytes()) {
    return compare_bytes(std::string_view(static_cast<const char *>(x.data), x.bytes),
                         std::string_view(static_cast<const char *>(y.data), y.bytes));
  }
  if (same_bytes(x.data, x.bytes, y.data, y.bytes)) return 0;
  return order.compare_prepared(x.data, x.bytes, y.data, y.bytes);
}

}  // namespace tabulon::sql
