#include "sql/function/scalar_functions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "sql/function/unicode_functions.h"

namespace tabulon::sql {

namespace {

// ---- Characters --------------------------------------------------------------

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Bytes of the character at p (n > 0 bytes left): a well-formed sequence, or
// the longest start of one that is ill-formed as a whole, or one byte.
size_t char_bytes(const unsigned char *p, size_t n) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (in_range(lead, 0xC2, 0xDF)) {
    need = 2;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (in_range(lead, 0xF0, 0xF4)) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (n < 2 || !in_range(p[1], lo, hi)) return 1;
  size_t i = 2;
  while (i < need && i < n && in_range(p[i], 0x80, 0xBF)) ++i;
  return i;
}

const unsigned char *bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// Byte offset just past the first `chars` characters of s (or s.size()).
size_t offset_of_char(std::string_view s, int64_t chars) {
  const unsigned char *p = bytes_of(s);
  size_t i = 0;
  for (; chars > 0 && i < s.size(); --chars) {
    i += p[i] < 0x80 ? 1 : char_bytes(p + i, s.size() - i);
  }
  return i;
}

int64_t count_chars(std::string_view s) {
  const unsigned char *p = bytes_of(s);
  const size_t n = s.size();
  size_t i = 0;
  int64_t chars = 0;
  while (i < n) {
    // ASCII runs, the common case, eight bytes a step.
    uint64_t word;
    if (i + 8 <= n && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      chars += 8;
      continue;
    }
    i += p[i] < 0x80 ? 1 : char_bytes(p + i, n - i);
    ++chars;
  }
  return chars;
}

// ---- Arguments -----------------------------------------------------------------

// An argument read as text: its own bytes, or an integer's digits held here.
struct TextArg {
  std::string_view text;
  bool own = false;  // text is the argument's, so that a part of it may be answered
  char digits[24];

  TextArg(const TextArg &) = delete;  // text may point into digits
  explicit TextArg(const BuiltinArg &arg) {
    if (arg.type == ValueType::Text) {
      text = arg.text;
      own = true;
    } else if (arg.type == ValueType::Real) {
      text = arg.text;  // its printed form, held by the call site
    } else {
      const auto r = std::to_chars(digits, digits + sizeof digits, arg.integer);
      text = std::string_view(digits, static_cast<size_t>(r.ptr - digits));
    }
  }
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A text's leading integer, held at the 64-bit limits.
int64_t leading_integer(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Accumulated negatively, since the negative range is the larger.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    if (value < (kMin + digit) / 10) {
      value = kMin;
      break;
    }
    value = value * 10 - digit;
  }
  if (!negative) return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
  return value;
}

int64_t integer_of(const BuiltinArg &arg) {
  if (arg.type == ValueType::Real) {
    // Toward zero, held at the 64-bit limits.
    if (arg.real >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (arg.real <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(arg.real);
  }
  return arg.type == ValueType::Integer ? arg.integer : leading_integer(arg.text);
}

// An argument as a number where it holds one: a REAL, or a text that holds
// a REAL ('-1.50'); false otherwise (an integer, or a text read by its
// leading integer as ever).
bool real_of(const BuiltinArg &arg, double *out) {
  if (arg.type == ValueType::Real) {
    *out = arg.real;
    return true;
  }
  Slot n;
  if (arg.type != ValueType::Text || !parse_number(arg.text, &n) || n.type != ValueType::Real) return false;
  *out = n.real;
  return true;
}

bool any_null(const BuiltinCall &call) {
  for (int i = 0; i < call.nArgs; ++i) {
    if (call.args[i].type == ValueType::Null) return true;
  }
  return false;
}

// Answers part, which lies within x's text: a view when that text is the
// argument's own, else a copy.
void answer_part(BuiltinCall &call, const TextArg &x, std::string_view part) {
  if (x.own) {
    call.result.set_text(part);
    return;
  }
  call.result.buffer.assign(part.data(), part.size());
  call.result.set_text_from_buffer();
}

void answer_arg(BuiltinCall &call, const BuiltinArg &arg) {
  switch (arg.type) {
    case ValueType::Null: call.result.set_null(); break;
    case ValueType::Integer: call.result.set_integer(arg.integer); break;
    case ValueType::Real: call.result.set_real(arg.real); break;
    case ValueType::Text: call.result.set_text(arg.text); break;
  }
}

// ---- Functions -----------------------------------------------------------------

void length_fn(BuiltinCall &call) {
  if (any_null(call)) return;
  call.result.set_integer(count_chars(TextArg(call.args[0]).text));
}

void octet_length_fn(BuiltinCall &call) {
  if (any_null(call)) return;
  call.result.set_integer(static_cast<int64_t>(TextArg(call.args[0]).text.size()));
}

int64_t saturated_add(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void substr_fn(BuiltinCall &call) {
  if (any_null(call)) return;
  const TextArg x(call.args[0]);
  int64_t start = integer_of(call.args[1]);
  if (start < 0) start += count_chars(x.text) + 1;  // cannot overflow: start < 0 <= length
  // [from, to) in 1-based positions, then cut to the text's; a sum past the
  // 64-bit range is held at its limit, which the cut makes exact.
  int64_t from = start;
  int64_t to = std::numeric_limits<int64_t>::max();  // no count: to the end
  if (call.nArgs > 2) {
    const int64_t count = integer_of(call.args[2]);
    from = count >= 0 ? start : saturated_add(start, count);
    to = count >= 0 ? saturated_add(start, count) : start;
  }
  from = std::max<int64_t>(from, 1);
  if (to <= from) {
    answer_part(call, x, x.text.substr(0, 0));
    return;
  }
  const size_t begin = offset_of_char(x.text, from - 1);
  const std::string_view rest = x.text.substr(begin);
  answer_part(call, x, rest.substr(0, offset_of_char(rest, to - from)));
}

// The character of s at i, as bytes.
std::string_view char_at(std::string_view s, size_t i) {
  const unsigned char *p = bytes_of(s);
  return s.substr(i, p[i] < 0x80 ? 1 : char_bytes(p + i, s.size() - i));
}

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether the character c is one of set's characters, compared whole, so
// that an ill-formed part matches only the same part.
bool set_has(std::string_view c, std::string_view set) {
  for (size_t i = 0; i < set.size();) {
    const std::string_view member = char_at(set, i);
    if (member == c) return true;
    i += member.size();
  }
  return false;
}

std::string_view trim_start(std::string_view s, std::string_view set) {
  size_t i = 0;
  while (i < s.size()) {
    const std::string_view c = char_at(s, i);
    if (!(c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x80
              ? std::memchr(set.data(), c[0], set.size()) != nullptr
              : set_has(c, set))) {
      break;
    }
    i += c.size();
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s, std::string_view set) {
  if (all_ascii(set)) {
    // An ASCII byte is always a character of its own, so the end can be
    // walked backwards.
    size_t n = s.size();
    while (n > 0 && static_cast<unsigned char>(s[n - 1]) < 0x80 &&
           std::memchr(set.data(), s[n - 1], set.size()) != nullptr) {
      --n;
    }
    return s.substr(0, n);
  }
  size_t keep = 0;
  for (size_t i = 0; i < s.size();) {
    const std::string_view c = char_at(s, i);
    i += c.size();
    if (!set_has(c, set)) keep = i;
  }
  return s.substr(0, keep);
}

enum TrimEnds { kStart = 1, kEnd = 2, kBoth = 3 };

template <int ends>
void trim_fn(BuiltinCall &call) {
  if (any_null(call)) return;
  const TextArg x(call.args[0]);
  const BuiltinArg space{ValueType::Text, 0, " ", nullptr};
  const TextArg chars(call.nArgs > 1 ? call.args[1] : space);
  const std::string_view set = chars.text;
  std::string_view part = x.text;
  if (ends & kStart) part = trim_start(part, set);
  if (ends & kEnd) part = trim_end(part, set);
  answer_part(call, x, part);
}

void replace_fn(BuiltinCall &call) {
  if (any_null(call)) return;
  const TextArg x(call.args[0]), from(call.args[1]), to(call.args[2]);
  size_t hit = from.text.empty() ? x.text.npos : x.text.find(from.text);
  if (hit == x.text.npos) {
    answer_part(call, x, x.text);
    return;
  }
  std::string &out = call.result.buffer;
  try {
    out.clear();
    size_t done = 0;
    while (hit != x.text.npos) {
      out.append(x.text.data() + done, hit - done);
      out.append(to.text.data(), to.text.size());
      done = hit + from.text.size();
      hit = x.text.find(from.text, done);
    }
    out.append(x.text.data() + done, x.text.size() - done);
  } catch (const std::bad_alloc &) {
    call.result.nomem = true;
    return;
  } catch (const std::length_error &) {
    call.result.nomem = true;
    return;
  }
  call.result.set_text_from_buffer();
}

void instr_fn(BuiltinCall &call) {
  if (any_null(call)) return;
  const TextArg x(call.args[0]), y(call.args[1]);
  if (const CollationInfo *collation = governing_collation(call.args[0], call.args[1])) {
    try {
      std::string error;
      const int64_t at = collation_position(call.state, x.text, y.text, *collation, &error);
      if (at < 0) {
        call.result.set_error("instr: " + error);
      } else {
        call.result.set_integer(at);
      }
    } catch (const std::bad_alloc &) {
      call.result.nomem = true;
    }
    return;
  }
  const size_t hit = x.text.find(y.text);
  call.result.set_integer(hit == x.text.npos ? 0 : count_chars(x.text.substr(0, hit)) + 1);
}

void coalesce_fn(BuiltinCall &call) {
  for (int i = 0; i < call.nArgs; ++i) {
    if (call.args[i].type != ValueType::Null) {
      answer_arg(call, call.args[i]);
      return;
    }
  }
}

bool same_value(const BuiltinArg &a, const BuiltinArg &b) {
  if (is_number(a.type) && is_number(b.type)) {
    Slot x = a.type == ValueType::Real ? Slot::of_real(a.real) : Slot::of_integer(a.integer);
    Slot y = b.type == ValueType::Real ? Slot::of_real(b.real) : Slot::of_integer(b.integer);
    return compare_numbers(x, y) == 0;
  }
  if (a.type != b.type) return false;
  return a.text == b.text;
}

void nullif_fn(BuiltinCall &call) {
  const BuiltinArg &a = call.args[0];
  if (a.type == ValueType::Null || same_value(a, call.args[1])) return;
  answer_arg(call, a);
}

void typeof_fn(BuiltinCall &call) {
  switch (call.args[0].type) {
    case ValueType::Null: call.result.set_text("null"); break;
    case ValueType::Integer: call.result.set_text("integer"); break;
    case ValueType::Real: call.result.set_text("real"); break;
    case ValueType::Text: call.result.set_text("text"); break;
  }
}

void abs_fn(BuiltinCall &call) {
  if (any_null(call)) return;
  double r;
  if (real_of(call.args[0], &r)) {
    call.result.set_real(std::fabs(r));
    return;
  }
  const int64_t v = integer_of(call.args[0]);
  if (v == std::numeric_limits<int64_t>::min()) {
    call.result.set_error("integer overflow in abs()");
    return;
  }
  call.result.set_integer(v < 0 ? -v : v);
}

// x rounded to digits places after the point (before it, for a negative
// count), half away from zero, as x prints: round(2.675, 2) is 2.68, since
// 2.675 is what the user wrote and sees, though its double lies below.
double round_real(double x, int64_t digits) {
  char sci[kRealChars];
  const auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  const size_t n = static_cast<size_t>(r.ptr - sci);
  size_t i = sci[0] == '-' ? 1 : 0;
  char kept[24];
  size_t count = 0;
  for (; i < n && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') kept[1 + count++] = sci[i];  // kept[0]: room for a carry
  }
  int exponent = 0;
  std::from_chars(sci + i + (sci[i + 1] == '+' ? 2 : 1), sci + n, exponent);
  // How many of the digits stay: those before the point and digits after it.
  const int64_t keep = static_cast<int64_t>(exponent) + 1 + std::max<int64_t>(std::min<int64_t>(digits, 400), -400);
  if (keep >= static_cast<int64_t>(count)) return x;
  if (keep < 0) return std::copysign(0.0, x);
  const auto k = static_cast<size_t>(keep);
  kept[0] = '0';
  if (kept[1 + k] >= '5') {
    size_t p = k;
    while (kept[p] == '9') kept[p--] = '0';
    ++kept[p];
  }
  // kept[0 .. k] times ten to the power of the last kept digit's place.
  std::string text(sci[0] == '-' ? "-" : "");
  text.append(kept, k + 1);
  text += 'e';
  text += std::to_string(static_cast<int64_t>(exponent) + 1 - keep);
  double v = 0;
  // Rounded up past the largest double: not finite, which the call refuses.
  if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc::result_out_of_range) {
    return std::copysign(HUGE_VAL, x);
  }
  return v;
}

// x rounded to a multiple of ten to the power -digits when digits is
// negative (round(1250, -2) is 1300), half away from zero; x itself for
// digits >= 0. False when the multiple lies beyond the integers.
bool round_integer(int64_t x, int64_t digits, int64_t *out) {
  if (digits >= 0) {
    *out = x;
    return true;
  }
  // Ten to the 20th is past twice the largest magnitude: every x rounds to 0.
  if (digits < -19) {
    *out = 0;
    return true;
  }
  uint64_t step = 1;
  for (int64_t d = digits; d < 0; ++d) step *= 10;
  // The magnitude as unsigned, so that INT64_MIN has one.
  const uint64_t magnitude = x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  uint64_t multiple = magnitude / step;
  if (magnitude % step >= step - magnitude % step) ++multiple;
  uint64_t rounded;
  if (__builtin_mul_overflow(multiple, step, &rounded)) return false;
  const uint64_t limit = x < 0 ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (rounded > limit) return false;
  *out = x < 0 ? static_cast<int64_t>(uint64_t{0} - rounded) : static_cast<int64_t>(rounded);
  return true;
}

void round_fn(BuiltinCall &call) {
  if (any_null(call)) return;
  const BuiltinArg &x = call.args[0];
  const int64_t digits = call.nArgs > 1 ? integer_of(call.args[1]) : 0;
  double r;
  if (!real_of(x, &r)) {
    // An integer stays one.
    int64_t v;
    if (!round_integer(integer_of(x), digits, &v)) {
      call.result.set_error("integer overflow in round()");
      return;
    }
    call.result.set_integer(v);
    return;
  }
  call.result.set_real(round_real(r, digits));
}

constexpr BuiltinDef kScalarFunctions[] = {
    {"length", 1, 1, length_fn, true},
    {"octet_length", 1, 1, octet_length_fn, true},
    {"substr", 2, 3, substr_fn, true},
    {"trim", 1, 2, trim_fn<kBoth>, true},
    {"ltrim", 1, 2, trim_fn<kStart>, true},
    {"rtrim", 1, 2, trim_fn<kEnd>, true},
    {"replace", 3, 3, replace_fn, true},
    {"instr", 2, 2, instr_fn, true},
    {"coalesce", 2, -1, coalesce_fn, true},
    {"ifnull", 2, 2, coalesce_fn, true},
    {"nullif", 2, 2, nullif_fn, true},
    {"typeof", 1, 1, typeof_fn, true},
    {"abs", 1, 1, abs_fn, true},
    {"round", 1, 2, round_fn, true},
};

}  // namespace

const BuiltinDef *scalar_functions(size_t *count) {
  *count = sizeof kScalarFunctions / sizeof kScalarFunctions[0];
  return kScalarFunctions;
}

}  // namespace tabulon::sql
