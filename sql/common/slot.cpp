#include "sql/common/slot.h"

#include <charconv>

namespace tabulon::sql {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

enum class Digits { Read, None, OutOfRange };

// Reads [sign] digits from text[*i], leaving *i after them.
Digits read_integer(std::string_view text, size_t *i, int64_t *out) {
  size_t p = *i;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  const size_t digits = p;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  bool overflow = false;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    const auto d = static_cast<uint64_t>(text[p] - '0');
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  *i = p;
  if (p == digits) return Digits::None;
  if (overflow) return Digits::OutOfRange;
  *out = negative ? (v == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(v))
                  : static_cast<int64_t>(v);
  return Digits::Read;
}

}  // namespace

int truth(const Slot &s) {
  switch (s.type) {
    case ValueType::Null: return -1;
    case ValueType::Integer: return s.integer != 0 ? 1 : 0;
    case ValueType::Text: break;
  }
  size_t i = 0;
  const std::string_view t = s.text;
  while (i < t.size() && is_blank(t[i])) ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (t[i] != '0') return 1;
  }
  return 0;
}

bool parse_integer(std::string_view text, int64_t *out) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (read_integer(text, &i, out) != Digits::Read) return false;
  while (i < text.size() && is_blank(text[i])) ++i;
  return i == text.size();
}

bool integer_out_of_range(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  int64_t unused;
  if (read_integer(text, &i, &unused) != Digits::OutOfRange) return false;
  while (i < text.size() && is_blank(text[i])) ++i;
  return i == text.size();
}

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
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, s.integer);
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case ValueType::Text: out.append(s.text.data(), s.text.size()); return;
  }
}

}  // namespace tabulon::sql
