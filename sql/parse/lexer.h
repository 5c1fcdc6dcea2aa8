// Tokens of the shell's SQL dialect. The lexer works on raw bytes: string
// and blob literals keep their bytes as they are, so ill-formed UTF-8 can be
// written down and reaches the functions unchanged. Unquoted names may hold
// letters and digits of any script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tabulon::sql {

enum class Tok {
  End,
  Error,       // malformed input; Token::error says what
  Integer,     // Token::integer
  Real,        // Token::real: a number with a point or an exponent
  String,      // 'it''s'; Token::value holds the bytes
  Blob,        // X'C3A4'; Token::value holds the bytes
  Identifier,  // bare word, keywords included (compare with is_keyword)
  Quoted,      // "quoted identifier"; Token::value holds the name
  LParen,
  RParen,
  Comma,
  Dot,  // t.col
  Semicolon,
  Minus,
  Plus,
  Star,
  Slash,
  Percent,
  Concat,  // ||
  Arrow,   // => (a named argument)
  Eq,  // = or ==
  Ne,  // <> or !=
  Lt,
  Le,
  Gt,
  Ge,
};

struct Token {
  Tok kind = Tok::End;
  size_t begin = 0;  // byte offsets into the script
  size_t end = 0;
  int line = 1;  // 1-based; columns count code points
  int column = 1;
  int64_t integer = 0;
  double real = 0;
  bool only_negative = false;  // Integer: 2^63, which fits only as -2^63
  std::string value;
  std::string error;
};

class Lexer {
 public:
  // A UTF-8 byte-order mark at the start is skipped: editors put one there,
  // and it is invisible in a message.
  explicit Lexer(std::string_view text);

  Token next();
  // Where the next token would start scanning from.
  size_t offset() const { return pos_; }

 private:
  void skip_space_and_comments();
  // Bytes of the identifier character at pos (a starting one when first), 0
  // when there is none.
  size_t identifier_length(size_t pos, bool first) const;
  void advance(size_t n);
  Token make(Tok kind, size_t begin, int line, int column) const;

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

// True when word is the keyword kw (upper-case ASCII), ignoring ASCII case.
bool is_keyword(std::string_view word, std::string_view kw);
// Names follow Unicode's identifier syntax: a letter (or '_') and then
// letters, digits and connectors of any script.
bool is_identifier_start(char32_t c);
bool is_identifier_part(char32_t c);

// Words that cannot name a column or a function.
bool is_reserved(std::string_view word);

// Length of the longest prefix of text that ends with a ';' outside of
// literals and comments (0 when there is none): what an interactive reader
// can run now, keeping the rest for the next line.
size_t complete_prefix(std::string_view text);

}  // namespace tabulon::sql
