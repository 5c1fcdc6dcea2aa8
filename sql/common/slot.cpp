/*
 * Reads numbers out of texts and writes numbers as text. The readers skip leading blanks, then let
 * read_integer or scan_decimal find where the number ends; decimals go on to decimal_to_double.
 * They differ in what may follow: the parse_ functions refuse anything but blanks, while truth and
 * the leading_ functions ignore the rest. format_real gives a REAL its text for both to_value and
 * append_text, so the two agree. Nothing is kept between calls.
 */
#include "sql/common/slot.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tabulon::sql {
namespace {

// A fixed set of characters, so the process's locale has no say in it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// None and OutOfRange stay apart because leading_integer reads the first as 0 and fails on the
// second.
enum class Digits { Read, None, OutOfRange };

// Reads [sign] digits from text[*i], leaving *i after them.
Digits read_integer(std::string_view text, size_t *i, int64_t *out) {
  size_t p = *i;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  const size_t digits = p;
  uint64_t v = 0;
  // A negative number may reach 2^63, one more than a positive one. That magnitude does not fit
  // int64_t, so it is turned into INT64_MIN directly instead of being negated.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  bool overflow = false;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    const auto d = static_cast<uint64_t>(text[p] - '0');
    // Tests v * 10 + d > limit without computing it. With v at 922337203685477580 and a positive
    // sign, a 7 passes and an 8 overflows. The loop still runs on, so that p ends after the last
    // digit.
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  *i = p;
  if (p == digits) return Digits::None;
  // *i already stands after the digits here, which lets integer_out_of_range check what follows
  // them.
  if (overflow) return Digits::OutOfRange;
  *out = negative ? (v == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(v))
                  : static_cast<int64_t>(v);
  return Digits::Read;
}

// The end of the decimal number at text[i] ([sign] digits [. digits] or
// [sign] . digits, then [e [sign] digits]), or i when there is none;
// *integral: no point and no exponent.
size_t scan_decimal(std::string_view text, size_t i, bool *integral) {
  size_t p = i;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
  size_t digits = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) ++digits;
  *integral = true;
  if (p < text.size() && text[p] == '.') {
    *integral = false;
    ++p;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) ++digits;
  }
  // A sign or a point alone is no number; returning i tells the caller so.
  if (digits == 0) return i;
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    size_t q = p + 1;
    if (q < text.size() && (text[q] == '+' || text[q] == '-')) ++q;
    const size_t first = q;
    while (q < text.size() && text[q] >= '0' && text[q] <= '9') ++q;
    // An e without digits after it is not part of the number: "1e+" ends after the 1 and stays
    // integral.
    if (q > first) {
      *integral = false;
      p = q;
    }
  }
  return p;
}

// The double of a scanned decimal text[begin, end); false when it is beyond
// the doubles' range. One too small becomes 0 or a subnormal, as it reads.
bool decimal_to_double(std::string_view text, size_t begin, size_t end, double *out) {
  const char *first = text.data() + begin;
  const char *last = text.data() + end;
  const bool negative = *first == '-';
  // from_chars accepts no plus sign, so either sign is taken off here and a minus is put back at
  // the end.
  if (*first == '+' || *first == '-') ++first;
  double v = 0;
  const auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Rare: strtod tells an underflow (its nearest, often 0) from an overflow.
    const std::string copy(first, last);
    v = std::strtod(copy.c_str(), nullptr);
  }
  // strtod answers an overflow with infinity, which a REAL slot must not hold.
  if (!std::isfinite(v)) return false;
  *out = negative ? -v : v;
  return true;
}

}  // namespace

Value to_value(const Slot &s) {
  switch (s.type) {
    case ValueType::Null: return Value::null();
    case ValueType::Integer: return Value::integer(s.integer);
    case ValueType::Real: {
      char buf[kRealChars];
      // buf ends with this call, so the value cannot merely view it as it views a slot's text
      // below.
      return Value::text(std::string_view(buf, format_real(s.real, buf)));
    }
    case ValueType::Text: break;
  }
  return Value::text_view(s.text, s.terminated);
}

size_t format_real(double v, char *out) {
  char sci[kRealChars];
  // Without a precision, to_chars writes the fewest digits that read back as v: at most 24
  // characters for a double, which fit in sci.
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const size_t n = static_cast<size_t>(r.ptr - sci);
  // sci is [-]d[.ddd]e±XX: its digits and the power of ten of the first.
  size_t i = 0;
  const bool negative = sci[0] == '-';
  if (negative) ++i;
  // A double needs at most 17 digits.
  char digits[20];
  size_t count = 0;
  for (; i < n && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits[count++] = sci[i];
  }
  int exponent = 0;
  // Starts after the e, and after a plus as well, since from_chars refuses one; a minus is left
  // for it to read.
  std::from_chars(sci + i + (sci[i + 1] == '+' ? 2 : 1), sci + n, exponent);
  if (exponent < -4 || exponent >= 16) {
    std::memcpy(out, sci, n);
    return n;
  }
  size_t o = 0;
  if (negative) out[o++] = '-';
  if (exponent < 0) {
    out[o++] = '0';
    out[o++] = '.';
    // 0.00015 is 1.5e-04: three zeros follow the point, then the digits 15.
    for (int z = -1; z > exponent; --z) out[o++] = '0';
    for (size_t d = 0; d < count; ++d) out[o++] = digits[d];
    return o;
  }
  const auto whole = static_cast<size_t>(exponent) + 1;
  // Zeros fill the places the digits do not reach: 1.5e+03 has the digits 15 and four whole
  // places, so it becomes "1500" and then ".0".
  for (size_t d = 0; d < whole; ++d) out[o++] = d < count ? digits[d] : '0';
  out[o++] = '.';
  if (count <= whole) {
    out[o++] = '0';
  } else {
    for (size_t d = whole; d < count; ++d) out[o++] = digits[d];
  }
  return o;
}

bool parse_number(std::string_view text, Slot *out, bool *outOfRange) {
  if (outOfRange) *outOfRange = false;
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool integral;
  const size_t end = scan_decimal(text, i, &integral);
  if (end == i) return false;
  size_t after = end;
  while (after < text.size() && is_blank(text[after])) ++after;
  if (after != text.size()) return false;
  if (integral) {
    int64_t v;
    size_t p = i;
    // scan_decimal has already found digits here, so any result but Read means out of range.
    if (read_integer(text, &p, &v) != Digits::Read) {
      if (outOfRange) *outOfRange = true;
      return false;
    }
    *out = Slot::of_integer(v);
    return true;
  }
  double d;
  if (!decimal_to_double(text, i, end, &d)) {
    if (outOfRange) *outOfRange = true;
    return false;
  }
  *out = Slot::of_real(d);
  return true;
}

// What follows the number is not looked at: "1.5abc" gives 1.5, where parse_number would refuse
// it.
bool leading_real(std::string_view text, double *out) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool integral;
  const size_t end = scan_decimal(text, i, &integral);
  if (end == i) {
    *out = 0;
    return true;
  }
  return decimal_to_double(text, i, end, out);
}

// Uses scan_decimal rather than parse_number, because text after the number must not matter and a
// number out of range still needs an answer.
int truth(const Slot &s) {
  switch (s.type) {
    case ValueType::Null: return -1;
    case ValueType::Integer: return s.integer != 0 ? 1 : 0;
    case ValueType::Real: return s.real != 0 ? 1 : 0;
    case ValueType::Text: break;
  }
  size_t i = 0;
  const std::string_view t = s.text;
  while (i < t.size() && is_blank(t[i])) ++i;
  bool integral;
  const size_t end = scan_decimal(t, i, &integral);
  if (end == i) return 0;
  if (integral) {
    // Any digit but 0 makes it true, in range or not.
    for (size_t p = i; p < end; ++p) {
      if (t[p] >= '1' && t[p] <= '9') return 1;
    }
    return 0;
  }
  // As arithmetic reads it: a fraction counts ('0.5'), one that underflows
  // to 0.0 does not; one beyond the doubles is far from 0.
  double d;
  if (!decimal_to_double(t, i, end, &d)) return 1;
  return d != 0 ? 1 : 0;
}

// *out may be written even when the result is false: "12abc" stores 12 before the rest is refused.
// Callers must test the result first.
bool parse_integer(std::string_view text, int64_t *out) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (read_integer(text, &i, out) != Digits::Read) return false;
  while (i < text.size() && is_blank(text[i])) ++i;
  return i == text.size();
}

// Digits that are too large but followed by other text, as in "9223372036854775808x", give false:
// range is not the only reason to refuse them.
bool integer_out_of_range(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  int64_t unused;
  if (read_integer(text, &i, &unused) != Digits::OutOfRange) return false;
  while (i < text.size() && is_blank(text[i])) ++i;
  return i == text.size();
}

// Reading stops at the first character that is not a digit, so "12.9" gives 12 and "1e3" gives 1.
bool leading_integer(std::string_view text, int64_t *out) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  // No digits at all reads as 0; digits out of range are an error.
  switch (read_integer(text, &i, out)) {
    case Digits::Read: return true;
    case Digits::None: *out = 0; return true;
    case Digits::OutOfRange: break;
  }
  return false;
}

void append_text(std::string &out, const Slot &s) {
  switch (s.type) {
    case ValueType::Null: return;
    case ValueType::Integer: {
      // The longest integer, INT64_MIN, takes 20 characters with its sign.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, s.integer);
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case ValueType::Real: {
      char buf[kRealChars];
      out.append(buf, format_real(s.real, buf));
      return;
    }
    case ValueType::Text: out.append(s.text.data(), s.text.size()); return;
  }
}

}  // namespace tabulon::sql
