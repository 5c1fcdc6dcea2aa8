// The values that flow through a statement's row loop. A slot views its text
// where it lives (a source's block, a function's result, a stored group key)
// and owns nothing, so passing values on costs no allocation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/value.h"

namespace tabulon::sql {

struct Slot {
  ValueType type = ValueType::Null;
  bool terminated = false;  // Text: a NUL byte follows the text
  int64_t integer = 0;
  std::string_view text;

  static Slot null() { return Slot(); }
  static Slot of_integer(int64_t v) {
    Slot s;
    s.type = ValueType::Integer;
    s.integer = v;
    return s;
  }
  static Slot of_text(std::string_view t, bool terminated) {
    Slot s;
    s.type = ValueType::Text;
    s.text = t;
    s.terminated = terminated;
    return s;
  }
  // A std::string's text is always followed by its terminator.
  static Slot of_string(const std::string &t) { return of_text(t, true); }
  bool is_null() const { return type == ValueType::Null; }
};

// The engine value that hands a slot to a function in place.
inline Value to_value(const Slot &s) {
  switch (s.type) {
    case ValueType::Null: return Value::null();
    case ValueType::Integer: return Value::integer(s.integer);
    case ValueType::Text: break;
  }
  return Value::text_view(s.text, s.terminated);
}

// The same into an existing value, without touching its storage.
inline void assign_value(Value &v, const Slot &s) {
  switch (s.type) {
    case ValueType::Null: v.set_null(); return;
    case ValueType::Integer: v.set_integer(s.integer); return;
    case ValueType::Text: v.set_text_view(s.text, s.terminated); return;
  }
}

// -1 unknown (NULL), 0 false, 1 true. A text counts by its leading integer,
// as SQL engines read it: '1abc' is true, 'abc' and '' are false.
int truth(const Slot &s);

// A text that holds a decimal integer and nothing else (blanks around it
// allowed) as that integer. False for anything else, or when out of range.
bool parse_integer(std::string_view text, int64_t *out);
// True for a text that parse_integer refuses only because its integer is
// out of range ('9223372036854775808').
bool integer_out_of_range(std::string_view text);
// The longest leading integer of a text (0 when there is none), as CAST
// reads it; false when its digits are out of range.
bool leading_integer(std::string_view text, int64_t *out);

// Appends a slot as it prints: an integer's digits, a text's bytes, nothing
// for NULL.
void append_text(std::string &out, const Slot &s);

// A source value moved into a chunk's block: a text is copied to *out with
// a NUL after it and then views its copy; *out moves past it.
inline Slot copy_into_block(Slot s, char **out) {
  if (s.type != ValueType::Text) return s;
  char *at = *out;
  std::copy(s.text.begin(), s.text.end(), at);
  at[s.text.size()] = '\0';
  *out = at + s.text.size() + 1;
  return Slot::of_text(std::string_view(at, s.text.size()), true);
}

}  // namespace tabulon::sql
