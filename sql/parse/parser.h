// The parser of the shell's SQL dialect:
//   [WITH name AS (query), ...] select [{UNION [ALL] | INTERSECT | EXCEPT} select ...]
//   [ORDER BY expr [COLLATE name] [ASC|DESC], ...] [LIMIT n [OFFSET m]]
// where select is (query) or
//   SELECT [DISTINCT] * | t.* | expr [AS name], ... [FROM from] [WHERE expr]
//   [GROUP BY expr [COLLATE name], ... [HAVING expr]]
// where from is source [[AS] alias], then any number of
//   {[INNER] JOIN | LEFT [OUTER] JOIN} source [[AS] alias] {ON expr | USING (col, ...)},
//   CROSS JOIN source [[AS] alias] and , source [[AS] alias], left to right,
// with the sources stdin, lines('path'), csv('path', name => value, ...),
// tsv(...), (query) and a WITH name. INTERSECT binds tighter than UNION and
// EXCEPT, which go left to right. (query) is also an expression, as are
// x [NOT] IN (query) and EXISTS (query). Operators become function calls where the dialect defines them
// so: a LIKE b ESCAPE c is like(b, a, c) and a REGEXP b is regexp(b, a).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sql/parse/ast.h"
#include "sql/parse/lexer.h"

namespace tabulon::sql {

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
  std::unique_ptr<Expr> binary(ExprKind kind, const Token &op, std::unique_ptr<Expr> left,
                               std::unique_ptr<Expr> right);
  void add_arg(Expr &parent, std::unique_ptr<Expr> child);
  void finish(Expr &e);

  void parse_query(SelectStatement *out);
  void parse_compound(SelectStatement *out);
  void parse_intersect(SelectStatement *out);
  void parse_core(SelectStatement *out);
  std::shared_ptr<const SelectStatement> parse_subquery();
  void parse_order_limit(SelectStatement *out);
  std::string where_of(const Token &at) const;
  void parse_select(SelectStatement *out);
  void parse_from(SourceRef *out);
  void parse_source(SourceRef *out);
  // At t.* (a name, a dot and a star), which stands for the columns of t.
  bool at_table_star() const;
  void parse_table(SourceRef *out);
  void parse_source_options(SourceRef *out);
  void parse_source_option(SourceRef *out);
  int64_t parse_count(const char *what);
  std::string parse_name(const char *what);
  std::unique_ptr<Expr> parse_expr();
  std::unique_ptr<Expr> parse_or();
  std::unique_ptr<Expr> parse_and();
  // operand { keyword operand }, grouped from the left.
  std::unique_ptr<Expr> parse_chain(std::string_view keyword, ExprKind kind, std::unique_ptr<Expr> (Parser::*operand)());
  std::unique_ptr<Expr> parse_not();
  std::unique_ptr<Expr> parse_comparison();
  std::unique_ptr<Expr> parse_pattern_match(std::unique_ptr<Expr> left, const Token &op,
                                            bool negated);
  std::unique_ptr<Expr> parse_in(std::unique_ptr<Expr> left, const Token &op, bool negated);
  std::unique_ptr<Expr> parse_between(std::unique_ptr<Expr> left, const Token &op, bool negated);
  std::unique_ptr<Expr> parse_additive();
  std::unique_ptr<Expr> parse_multiplicative();
  std::unique_ptr<Expr> parse_concat();
  std::unique_ptr<Expr> parse_unary();
  std::unique_ptr<Expr> parse_postfix();
  std::unique_ptr<Expr> parse_primary();
  std::unique_ptr<Expr> parse_case(const Token &start);
  std::unique_ptr<Expr> parse_cast(const Token &start);
  std::unique_ptr<Expr> parse_call(const Token &start, std::string name);
  void qualify(Expr &column);

  std::string_view script_;
  Lexer lexer_;
  Token tok_;
  size_t prev_end_ = 0;  // end of the last token consumed
  int nesting_ = 0;
  std::string error_;
};

}  // namespace tabulon::sql
