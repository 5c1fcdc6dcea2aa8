// The syntax tree of the shell's SQL statements. Each node keeps where it
// was written, for messages and for naming result columns after their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tabulon::sql {

// Deeper trees are refused, so neither parsing nor evaluating can run the
// stack out however the input is nested.
constexpr int kMaxExprDepth = 200;

enum class ExprKind {
  Null,
  Integer,
  Real,
  Text,
  Column,   // text: the name as written; table: its qualifier (t.col), or empty
  Star,     // count(*)'s argument
  Call,     // text: the function name in lower case; distinct: f(DISTINCT x)
  Compare,  // op
  And,
  Or,
  Not,
  IsNull,   // negated: IS NOT NULL
  Collate,  // text: the collation name
  Arith,    // arith: + - * / %
  Concat,   // ||
  Negate,   // unary minus
  Case,     // args: when, then, when, then, ... [, else]; has_else
  In,       // args: x, list...; negated
  Between,  // args: x, low, high; negated
  Cast,     // text: INTEGER, REAL or TEXT
  Subquery,    // subquery: a scalar subquery, (SELECT ...) as a value
  Exists,      // subquery; negated: NOT EXISTS
  InSubquery,  // args: x; subquery; negated
};
enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge };
enum class ArithOp { Add, Sub, Mul, Div, Mod };
// The operator as written, for messages and column names.
inline const char *arith_symbol(ArithOp op) {
  switch (op) {
    case ArithOp::Add: return "+";
    case ArithOp::Sub: return "-";
    case ArithOp::Mul: return "*";
    case ArithOp::Div: return "/";
    case ArithOp::Mod: return "%";
  }
  return "?";
}

struct SelectStatement;

struct Expr {
  ExprKind kind = ExprKind::Null;
  int64_t integer = 0;  // Integer
  double real = 0;      // Real
  std::string text;
  std::string table;  // Column: the table that qualifies it, as written
  CompareOp op = CompareOp::Eq;
  ArithOp arith = ArithOp::Add;
  bool negated = false;
  bool distinct = false;
  bool has_else = false;
  std::vector<std::unique_ptr<Expr>> args;
  std::shared_ptr<const SelectStatement> subquery;  // Subquery, Exists, InSubquery
  int depth = 1;  // height of the tree below and including this node
  // Where the expression starts and ends in the script.
  size_t begin = 0;
  size_t end = 0;
  int line = 1;
  int column = 1;
};

struct ResultColumn {
  std::unique_ptr<Expr> expr;  // null for *
  std::string name;            // the alias, or the expression's text as written
  std::string table;           // t.*: the table whose columns * stands for
};

// An option of a table source, as name => value.
struct SourceOption {
  std::string name;  // lower case
  enum class Kind { Text, Integer, Boolean } kind = Kind::Text;
  std::string text;
  int64_t integer = 0;  // Integer; Boolean: 0 or 1
  int line = 1;
  int column = 1;
};

enum class SourceKind {
  None,
  Stdin,
  Lines,
  Csv,
  Tsv,
  Subquery,  // FROM (SELECT ...): query
  Named,     // a WITH name: path holds it as written
  SetOperation,  // left set_op right: the statement reads its result as a table
  Join,          // join_left JOIN join_right [ON on]
};

enum class JoinKind { Inner, Left, Cross };

enum class SetOp { Union, UnionAll, Intersect, Except };
// The operator as a message names it ("each UNION query must ...").
inline const char *set_op_word(SetOp op) {
  switch (op) {
    case SetOp::Union:
    case SetOp::UnionAll: return "UNION";
    case SetOp::Intersect: return "INTERSECT";
    case SetOp::Except: return "EXCEPT";
  }
  return "?";
}

struct SourceRef {
  SourceKind kind = SourceKind::None;
  std::string path;  // '-' is standard input; Named: the name as written
  std::string alias;  // FROM ... [AS] alias
  std::vector<SourceOption> options;
  std::shared_ptr<const SelectStatement> query;  // Subquery; SetOperation: the left input
  std::shared_ptr<const SelectStatement> right;  // SetOperation
  SetOp set_op = SetOp::Union;
  // SetOperation: where its keyword stands, as a parser's message starts
  // ("near \"UNION\" at line 1, column 30").
  std::string where;
  // Join: the inputs (the left one may be a join itself), and the condition
  // (null for CROSS JOIN).
  std::shared_ptr<const SourceRef> join_left, join_right;
  JoinKind join_kind = JoinKind::Inner;
  std::shared_ptr<const Expr> on;
  // JOIN ... USING (a, b): the columns, as written, that both sides hold and
  // that match by bytes; `on` is null then.
  std::vector<std::string> using_columns;
};

// WITH name AS (query).
struct CommonTable {
  std::string name;
  std::shared_ptr<const SelectStatement> query;
};

struct OrderTerm {
  std::unique_ptr<Expr> expr;  // a top-level Collate names the sort's collation
  bool descending = false;
};

// A SELECT, or a set operation as SELECT * over its result (source kind
// SetOperation), whose ORDER BY and LIMIT then apply to the whole result.
struct SelectStatement {
  std::vector<CommonTable> with;  // visible to the statement and to the later entries
  bool distinct = false;
  std::vector<ResultColumn> columns;
  SourceRef source;
  std::unique_ptr<Expr> where;
  std::vector<std::unique_ptr<Expr>> group_by;  // a top-level Collate names the grouping's
  std::unique_ptr<Expr> having;
  std::vector<OrderTerm> order_by;
  int64_t limit = -1;  // negative: no limit
  int64_t offset = 0;
  // A subquery: where its first keyword stands, as a parser's message
  // starts ("near \"SELECT\" at line 1, column 9"), for messages about it.
  std::string place;
};

// A compact form of a tree for tests and diagnostics, e.g.
// (and (like 'a%' line) (is-null NULL)).
std::string describe(const Expr &e);

}  // namespace tabulon::sql
