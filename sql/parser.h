// The shell's SQL subset as a syntax tree, and the parser that builds it:
//   SELECT expr [AS name], ... [FROM stdin | FROM lines('path')] [WHERE expr]
//   [ORDER BY expr [COLLATE name] [ASC|DESC], ...] [LIMIT n]
// Operators become function calls where the dialect defines them so:
// a LIKE b ESCAPE c is like(b, a, c) and a REGEXP b is regexp(b, a).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.h"

namespace tabulon::sql {

// Deeper trees are refused, so neither parsing nor evaluating can run the
// stack out however the input is nested.
constexpr int kMaxExprDepth = 200;

enum class ExprKind { Null, Integer, Text, Column, Call, Compare, And, Or, Not, IsNull, Collate };
enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge };

struct Expr {
  ExprKind kind = ExprKind::Null;
  int64_t integer = 0;  // Integer
  // Text: the bytes; Column: the name as written; Call: the function name in
  // lower case; Collate: the collation name.
  std::string text;
  CompareOp op = CompareOp::Eq;  // Compare
  bool negated = false;          // IsNull: IS NOT NULL
  std::vector<std::unique_ptr<Expr>> args;
  int depth = 1;  // height of the tree below and including this node
  // Where the expression starts and ends in the script.
  size_t begin = 0;
  size_t end = 0;
  int line = 1;
  int column = 1;
};

struct ResultColumn {
  std::unique_ptr<Expr> expr;
  std::string name;  // the alias, or the expression's text as written
};

enum class SourceKind { None, Stdin, Lines };

struct Source {
  SourceKind kind = SourceKind::None;
  std::string path;  // Lines
};

struct OrderTerm {
  std::unique_ptr<Expr> expr;  // a top-level Collate names the sort's collation
  bool descending = false;
};

struct SelectStatement {
  std::vector<ResultColumn> columns;
  Source source;
  std::unique_ptr<Expr> where;
  std::vector<OrderTerm> order_by;
  int64_t limit = -1;  // negative: no limit
};

// Parses a script one statement at a time, so that each statement can run
// before the next one is read and a syntax error costs only its own
// statement.
class Parser {
 public:
  explicit Parser(std::string_view script);  // the script must outlive the parser

  enum class Result { Statement, Error, End };
  // Statement: *out holds the next statement. Error: *error says what and
  // where, and the parser has skipped past the statement's ';'. End: nothing
  // but blanks, comments and empty statements remained.
  Result next(SelectStatement *out, std::string *error);

 private:
  struct Failure {};  // unwinds to next() once error_ is set

  void advance();
  bool at_keyword(std::string_view kw) const;
  bool accept_keyword(std::string_view kw);
  void expect_keyword(std::string_view kw, const char *what);
  void expect(Tok kind, const char *what);
  [[noreturn]] void fail(const Token &at, const std::string &what);
  void enter();
  void leave() { --nesting_; }

  std::unique_ptr<Expr> node(ExprKind kind, const Token &start);
  void add_arg(Expr &parent, std::unique_ptr<Expr> child);
  void finish(Expr &e);

  void parse_select(SelectStatement *out);
  std::string parse_name(const char *what);
  std::unique_ptr<Expr> parse_expr();
  std::unique_ptr<Expr> parse_or();
  std::unique_ptr<Expr> parse_and();
  std::unique_ptr<Expr> parse_not();
  std::unique_ptr<Expr> parse_comparison();
  std::unique_ptr<Expr> parse_postfix();
  std::unique_ptr<Expr> parse_primary();

  std::string_view script_;
  Lexer lexer_;
  Token tok_;
  size_t prev_end_ = 0;  // end of the last token consumed
  int nesting_ = 0;
  std::string error_;
};

// A compact form of a tree for tests and diagnostics, e.g.
// (and (like 'a%' line) (is-null NULL)).
std::string describe(const Expr &e);

}  // namespace tabulon::sql
