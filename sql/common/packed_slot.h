// A value in two words, as the tables that hold millions of them keep it:
// half a Slot, its text by where it lies and its length in 32 bits (a
// longer text is more than such a table could hold anyway). GROUP BY's keys
// and ORDER BY's held rows are made of it.
#pragma once

#include <cstdint>
#include <new>
#include <string_view>

#include "sql/common/slot.h"

namespace tabulon::sql {

struct PackedSlot {
  union {
    int64_t integer;
    double real;
    const char *text;
  };
  uint32_t size;
  ValueType type;
  bool terminated;

  static PackedSlot of(const Slot &s) {
    PackedSlot p;
    p.type = s.type;
    p.terminated = s.terminated;
    p.size = 0;
    if (s.type == ValueType::Text) {
      if (s.text.size() > UINT32_MAX) throw std::bad_alloc();
      p.text = s.text.data();
      p.size = static_cast<uint32_t>(s.text.size());
    } else {
      p.integer = is_number(s.type) ? s.integer : 0;  // or the REAL's bits
    }
    return p;
  }
  Slot slot() const {
    if (type == ValueType::Text) return Slot::of_text(std::string_view(text, size), terminated);
    Slot s;
    s.type = type;
    s.integer = integer;
    return s;
  }
};
static_assert(sizeof(PackedSlot) == 16, "a packed value is two words");

}  // namespace tabulon::sql
