// The values that flow through a statement's row loop. A slot views its text
// where it lives (a source's block, a function's result, a stored group key)
// and owns nothing, so passing values on costs no allocation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/value.h"

namespace tabulon::sql {

// The SQL layer's types: the engine's, which a function of the module can be
// handed, and REAL (an IEEE double), which reaches the module as its text.
// Declared here under the engine's name so that the layer's code names one
// type throughout; the order is the rank order, numbers before texts.
enum class ValueType : uint8_t { Null, Integer, Real, Text };

inline bool is_number(ValueType t) { return t == ValueType::Integer || t == ValueType::Real; }

struct Slot {
  ValueType type = ValueType::Null;
  bool terminated = false;  // Text: a NUL byte follows the text
  union {
    int64_t integer = 0;
    double real;  // Real: always finite
  };
  std::string_view text;

  static Slot null() { return Slot(); }
  static Slot of_integer(int64_t v) {
    Slot s;
    s.type = ValueType::Integer;
    s.integer = v;
    return s;
  }
  static Slot of_real(double v) {
    Slot s;
    s.type = ValueType::Real;
    s.real = v;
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

// What a held copy of a value's text takes: its bytes and a NUL.
inline size_t text_bytes(const Slot &s) { return s.type == ValueType::Text ? s.text.size() + 1 : 0; }

// The longest text format_real writes.
constexpr size_t kRealChars = 32;
// A REAL as it prints: the shortest digits that read back as the same
// double, in fixed form ("1.0", "0.0001") from 1e-4 up to below 1e16 and in
// exponent form outside ("1e+16", "1e-05", "1.5e-07"). Returns its length.
size_t format_real(double v, char *out);

// The engine value that hands a slot to a function: a text in place, a
// REAL as its text (the module knows no other numbers), copied.
Value to_value(const Slot &s);

// The same into an existing value, without touching its storage; a REAL's
// text is written into scratch, which the value then views.
inline void assign_value(Value &v, const Slot &s, std::string &scratch) {
  switch (s.type) {
    case ValueType::Null: v.set_null(); return;
    case ValueType::Integer: v.set_integer(s.integer); return;
    case ValueType::Real: {
      char buf[kRealChars];
      scratch.assign(buf, format_real(s.real, buf));
      v.set_text_view(scratch, true);
      return;
    }
    case ValueType::Text: v.set_text_view(s.text, s.terminated); return;
  }
}

// Numbers compared by value, exactly: an integer beyond 2^53 is not rounded
// to a double to be compared with one. -0.0 equals 0.0.
inline int compare_reals(double x, double y) { return x < y ? -1 : (x > y ? 1 : 0); }
inline int compare_integer_real(int64_t i, double d) {
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  // d lies in the integers' range: its integral part converts exactly.
  const auto t = static_cast<int64_t>(d);
  if (i != t) return i < t ? -1 : 1;
  const double fraction = d - static_cast<double>(t);
  return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}
// Two numbers given as (type, integer, real), the form every value holder
// keeps them in.
inline int compare_number_parts(ValueType xt, int64_t xi, double xr, ValueType yt, int64_t yi, double yr) {
  if (xt == ValueType::Integer) {
    if (yt == ValueType::Integer) return xi < yi ? -1 : (xi > yi ? 1 : 0);
    return compare_integer_real(xi, yr);
  }
  if (yt == ValueType::Integer) return -compare_integer_real(yi, xr);
  return compare_reals(xr, yr);
}
inline int compare_numbers(const Slot &a, const Slot &b) {
  return compare_number_parts(a.type, a.integer, a.real, b.type, b.integer, b.real);
}
// What a number hashes by, alike for equal numbers: an integral REAL in the
// integers' range as that integer (1.0 as 1, -0.0 as 0), any other by its bits.
inline uint64_t number_hash_bits(ValueType t, int64_t i, double r) {
  if (t == ValueType::Integer) return static_cast<uint64_t>(i);
  if (r >= -9223372036854775808.0 && r < 9223372036854775808.0) {
    const auto n = static_cast<int64_t>(r);
    if (static_cast<double>(n) == r) return static_cast<uint64_t>(n);
  }
  uint64_t bits;
  std::memcpy(&bits, &r, sizeof bits);
  return bits;
}

// -1 unknown (NULL), 0 false, 1 true. A text counts by its leading number
// (the decimals arithmetic reads): '1abc' and '0.5' are true, '0.0', 'abc'
// and '' are false.
int truth(const Slot &s);

// x [NOT] IN (...): 1 on a match; else NULL when x or an element was NULL,
// else 0 (NOT IN the other way round).
inline Slot in_answer(bool found, bool sawNull, bool negated) {
  return !found && sawNull ? Slot::null() : Slot::of_integer(found != negated ? 1 : 0);
}

// A text that holds a decimal integer and nothing else (blanks around it
// allowed) as that integer. False for anything else, or when out of range.
bool parse_integer(std::string_view text, int64_t *out);
// True for a text that parse_integer refuses only because its integer is
// out of range ('9223372036854775808').
bool integer_out_of_range(std::string_view text);
// The longest leading integer of a text (0 when there is none), as CAST
// reads it; false when its digits are out of range.
bool leading_integer(std::string_view text, int64_t *out);

// A text that holds a number and nothing else (blanks around it allowed):
// a decimal integer as an INTEGER (the rules of parse_integer), else a
// decimal with a fraction or an exponent ('1.50', '.5', '2.', '1e3') as a
// REAL. False for anything else, an integer out of range, or a REAL out of
// the doubles' range (*outOfRange set for those two when given).
bool parse_number(std::string_view text, Slot *out, bool *outOfRange = nullptr);
// The longest leading number of a text as CAST(... AS REAL) reads it (0.0
// when there is none); false when it is out of the doubles' range.
bool leading_real(std::string_view text, double *out);
// A number as a double (an integer rounded to the nearest).
inline double real_of(const Slot &s) {
  return s.type == ValueType::Real ? s.real : static_cast<double>(s.integer);
}

// Appends a slot as it prints: an integer's digits, a REAL's shortest form,
// a text's bytes, nothing for NULL.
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
