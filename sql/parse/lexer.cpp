/*
 * Turns SQL text into tokens, one per call to Lexer::next, and finds how much of a script can
 * already run. Each call skips blanks and comments, notes where the token starts, then tries
 * punctuation, quoted literals, numbers and identifiers in that order. Once constructed, the lexer
 * moves forward through advance alone, which keeps pos_, line_ and column_ in step, so make can
 * take a token's end straight from pos_. Malformed input comes back as a Tok::Error token, and the
 * next call goes on after it. complete_prefix has its own small scan, which has to agree with the
 * lexer on where quotes and comments end.
 */
#include "sql/parse/lexer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "sql/common/slot.h"

namespace tabulon::sql {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ascii_ident_char(unsigned char c) { return is_ascii_ident_start(c) || is_digit(c); }

// The code point at text[pos] and its length in bytes; a negative code point
// for an ill-formed sequence.
UChar32 code_point_at(std::string_view text, size_t pos, size_t *length) {
  const auto *s = reinterpret_cast<const uint8_t *>(text.data());
  // The window is at most four bytes, the longest UTF-8 sequence, and stops at the end of the
  // text: a sequence cut off there decodes as ill-formed instead of being read past the end.
  const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), pos + 4));
  auto i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(s, i, n, c);
  *length = static_cast<size_t>(i) - pos;
  return c;
}
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool is_identifier_start(char32_t c) {
  if (c < 0x80) return is_ascii_ident_start(static_cast<unsigned char>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_START) != 0;
}

bool is_identifier_part(char32_t c) {
  if (c < 0x80) return is_ascii_ident_char(static_cast<unsigned char>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE) != 0;
}

Lexer::Lexer(std::string_view text) : text_(text) {
  // pos_ is set directly rather than through advance, so the first visible character is still
  // column 1.
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

size_t Lexer::identifier_length(size_t pos, bool first) const {
  const unsigned char c = static_cast<unsigned char>(text_[pos]);
  if (c < 0x80) {
    return (first ? is_ascii_ident_start(c) : is_ascii_ident_char(c)) ? 1 : 0;
  }
  size_t n = 0;
  const UChar32 cp = code_point_at(text_, pos, &n);
  // An ill-formed sequence counts as no identifier character: it ends the name before it and then
  // becomes an error token of its own.
  if (cp < 0) return 0;
  const auto u = static_cast<char32_t>(cp);
  return (first ? is_identifier_start(u) : is_identifier_part(u)) ? n : 0;
}

bool is_keyword(std::string_view word, std::string_view kw) {
  if (word.size() != kw.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    // Only word is folded, so a kw passed with lower-case letters can never match.
    if (ascii_upper(word[i]) != kw[i]) return false;
  }
  return true;
}

bool is_reserved(std::string_view word) {
  // The size has to equal the number of words: a spare slot would hold an empty view, which
  // matches an empty word.
  static constexpr std::array<std::string_view, 33> kReserved = {
      "AND",   "AS",     "ASC",    "BETWEEN", "BY",   "CASE",   "CAST",  "COLLATE",
      "DESC",  "DISTINCT", "ELSE", "END",     "ESCAPE", "FROM", "GROUP", "HAVING",
      "IN",    "IS",     "LIKE",   "LIMIT",   "NOT",  "NULL",   "OFFSET", "OR",
      "ORDER", "REGEXP", "SELECT", "THEN",    "WHEN", "WHERE",
      "UNION", "INTERSECT", "EXCEPT"};
  for (std::string_view kw : kReserved) {
    if (is_keyword(word, kw)) return true;
  }
  return false;
}

// Stops at the end of the text however large n is, so callers may ask for more than is left. All
// movement has to go through here or later tokens report wrong positions.
void Lexer::advance(size_t n) {
  for (size_t i = 0; i < n && pos_ < text_.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column_;  // continuation bytes belong to the code point before them
    }
  }
}

void Lexer::skip_space_and_comments() {
  while (pos_ < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      advance(1);
    } else if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '-') {
      while (pos_ < text_.size() && text_[pos_] != '\n') advance(1);
    } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
      advance(2);
      while (pos_ < text_.size() && !(text_[pos_] == '*' && pos_ + 1 < text_.size() &&
                                       text_[pos_ + 1] == '/')) {
        advance(1);
      }
      advance(2);  // an unterminated comment runs to the end of the input
    } else {
      break;
    }
  }
}

// Reads the end from pos_, so the token's characters have to be consumed before this is called;
// the start values are those saved earlier.
Token Lexer::make(Tok kind, size_t begin, int line, int column) const {
  Token t;
  t.kind = kind;
  t.begin = begin;
  t.end = pos_;
  t.line = line;
  t.column = column;
  return t;
}

Token Lexer::next() {
  skip_space_and_comments();
  const size_t begin = pos_;
  const int line = line_;
  const int column = column_;
  if (pos_ >= text_.size()) return make(Tok::End, begin, line, column);

  const unsigned char c = static_cast<unsigned char>(text_[pos_]);
  // Zero stands in at the end of the text and matches none of the second characters tested below.
  const unsigned char c1 =
      pos_ + 1 < text_.size() ? static_cast<unsigned char>(text_[pos_ + 1]) : 0;

  auto single = [&](Tok kind, size_t n) {
    advance(n);
    return make(kind, begin, line, column);
  };
  switch (c) {
    case '(': return single(Tok::LParen, 1);
    case ')': return single(Tok::RParen, 1);
    case ',': return single(Tok::Comma, 1);
    case '.':
      if (c1 < '0' || c1 > '9') return single(Tok::Dot, 1);  // else a number: .5
      break;
    case ';': return single(Tok::Semicolon, 1);
    case '-': return single(Tok::Minus, 1);
    case '+': return single(Tok::Plus, 1);
    case '*': return single(Tok::Star, 1);
    case '/': return single(Tok::Slash, 1);
    case '%': return single(Tok::Percent, 1);
    case '|':
      if (c1 == '|') return single(Tok::Concat, 2);
      // A lone '|' (or '!' below) matches none of the later branches either and ends up as
      // "unrecognized token".
      break;
    case '=':
      if (c1 == '>') return single(Tok::Arrow, 2);
      return single(Tok::Eq, c1 == '=' ? 2 : 1);
    case '<':
      if (c1 == '>') return single(Tok::Ne, 2);
      if (c1 == '=') return single(Tok::Le, 2);
      return single(Tok::Lt, 1);
    case '>':
      if (c1 == '=') return single(Tok::Ge, 2);
      return single(Tok::Gt, 1);
    case '!':
      if (c1 == '=') return single(Tok::Ne, 2);
      break;
    default:
      break;
  }

  // Has to come before the identifier branch, or X'C3A4' would read as the name X followed by a
  // string. With a space, as in X 'C3A4', it does read that way.
  if (c == '\'' || c == '"' || ((c == 'x' || c == 'X') && c1 == '\'')) {
    const bool blob = c != '\'' && c != '"';
    const char quote = blob ? '\'' : static_cast<char>(c);
    advance(blob ? 2 : 1);
    std::string bytes;
    bool closed = false;
    while (pos_ < text_.size()) {
      if (text_[pos_] == quote) {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == quote) {
          // A doubled quote stands for one quote character: 'it''s' yields the bytes it's. The
          // same holds for double quotes in a quoted name.
          bytes.push_back(quote);
          advance(2);
          continue;
        }
        advance(1);
        closed = true;
        break;
      }
      bytes.push_back(text_[pos_]);
      advance(1);
    }
    Token t = make(blob ? Tok::Blob : (quote == '"' ? Tok::Quoted : Tok::String), begin, line,
                   column);
    if (!closed) {
      t.kind = Tok::Error;
      t.error = quote == '"' ? "unterminated quoted identifier" : "unterminated string literal";
      return t;
    }
    if (!blob) {
      t.value = std::move(bytes);
      return t;
    }
    // Checked before the loop below, which reads bytes[i + 1] for each i and relies on the pairs
    // being whole.
    if (bytes.size() % 2 != 0) {
      t.kind = Tok::Error;
      t.error = "blob literal needs an even number of hex digits";
      return t;
    }
    for (size_t i = 0; i < bytes.size(); i += 2) {
      int hi = hex_value(static_cast<unsigned char>(bytes[i]));
      int lo = hex_value(static_cast<unsigned char>(bytes[i + 1]));
      if (hi < 0 || lo < 0) {
        t.kind = Tok::Error;
        t.error = "blob literal holds a character that is not a hex digit";
        return t;
      }
      // For X'C3A4' the first pair gives 12 * 16 + 3 = 195, the byte C3.
      t.value.push_back(static_cast<char>(hi * 16 + lo));
    }
    return t;
  }

  const auto digit_at = [&](size_t p) {
    return p < text_.size() && is_digit(static_cast<unsigned char>(text_[p]));
  };
  if (is_digit(c) || (c == '.' && digit_at(pos_ + 1))) {
    uint64_t v = 0;
    bool overflow = false;
    while (digit_at(pos_)) {
      uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
      // Up to 2^63, which is a literal only after a minus sign.
      if (v > (static_cast<uint64_t>(INT64_MAX) + 1 - d) / 10) overflow = true;
      // Digits are still consumed after an overflow, so the token covers the whole number. A REAL
      // ignores the flag, since its value is parsed from the text.
      if (!overflow) v = v * 10 + d;
      advance(1);
    }
    // A point or an exponent makes it a REAL: 1.5, .5, 2., 1e3, 1.5E-7.
    bool real = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      real = true;
      advance(1);
      while (digit_at(pos_)) advance(1);
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      const size_t sign = pos_ + 1 < text_.size() && (text_[pos_ + 1] == '+' || text_[pos_ + 1] == '-') ? 1 : 0;
      // The 'e' is an exponent only if a digit follows it or its sign. In "1e" it is left for the
      // trailing check, which makes the token a malformed number.
      if (digit_at(pos_ + 1 + sign)) {
        real = true;
        advance(1 + sign);
        while (digit_at(pos_)) advance(1);
      }
    }
    // "12abc" is one malformed token rather than a number and a word.
    bool trailing = false;
    for (size_t n; pos_ < text_.size() && (n = identifier_length(pos_, false)) > 0;) {
      trailing = true;
      advance(n);
    }
    Token t = make(real ? Tok::Real : Tok::Integer, begin, line, column);
    Slot number;
    if (real && !trailing) {
      if (!parse_number(text_.substr(begin, pos_ - begin), &number) || number.type != ValueType::Real) {
        t.kind = Tok::Error;
        t.error = "REAL literal out of range";
      } else {
        t.real = number.real;
      }
    } else if (real) {
      t.kind = Tok::Error;
      t.error = "malformed number";
    } else if (overflow) {
      t.kind = Tok::Error;
      t.error = "integer literal out of range";
    } else if (trailing) {
      t.kind = Tok::Error;
      t.error = "malformed number";
    } else if (v > static_cast<uint64_t>(INT64_MAX)) {
      // The integer field stays 0 here, so a reader of the token has to look at only_negative
      // before using it.
      t.only_negative = true;
    } else {
      t.integer = static_cast<int64_t>(v);
    }
    return t;
  }

  if (size_t first = identifier_length(pos_, true); first > 0) {
    advance(first);
    for (size_t n; pos_ < text_.size() && (n = identifier_length(pos_, false)) > 0;) advance(n);
    Token t = make(Tok::Identifier, begin, line, column);
    t.value = std::string(text_.substr(begin, pos_ - begin));
    return t;
  }

  // One whole code point, so the message shows a readable character.
  size_t n = 1;
  // A lead byte takes up to three continuation bytes with it; a stray continuation byte goes
  // alone. At least one byte is consumed, so repeated calls get past bad input.
  if (c >= 0xC0) {
    while (begin + n < text_.size() &&
           (static_cast<unsigned char>(text_[begin + n]) & 0xC0) == 0x80 && n < 4) {
      ++n;
    }
  }
  advance(n);
  Token t = make(Tok::Error, begin, line, column);
  t.error = "unrecognized token";
  return t;
}

size_t complete_prefix(std::string_view text) {
  size_t last = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c) ++j;
      if (j >= text.size()) return last;  // open literal: the statement goes on
      i = j + 1;                          // a doubled quote reopens at once
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      // An open comment holds the text back, since its end may come on a later line, whereas the
      // lexer lets such a comment run to the end of the input.
      if (end == std::string_view::npos) return last;
      i = end + 2;
    } else {
      // For "a; b 'x;" the first ';' sets last to 2; the second is inside an open literal, so 2 is
      // returned.
      if (c == ';') last = i + 1;
      ++i;
    }
  }
  return last;
}

}  // namespace tabulon::sql
