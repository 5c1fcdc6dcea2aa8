/*
 * Parses a script into SelectStatement trees, one statement per call to Parser::next, by recursive
 * descent with a single token of lookahead in tok_. Queries go from parse_query down through set
 * operations to parse_select and the FROM clause; expressions go from parse_expr down one method
 * per precedence level, the loosest first. Each method expects tok_ to be the first token of its
 * construct and leaves it on the token after. An error anywhere is stored in error_ and thrown as
 * Failure, which next catches before skipping to the following statement. describe prints an
 * expression tree in prefix form.
 */
#include "sql/parse/parser.h"

#include <algorithm>
#include <climits>

#include "sql/common/ascii.h"
#include "sql/common/slot.h"

namespace tabulon::sql {
namespace {

// The token's text for a message: at most 24 bytes, cut at a code point.
std::string near_text(std::string_view script, const Token &t) {
  // t has to come from this same script, because its byte offsets are used to slice it.
  std::string_view s = script.substr(t.begin, t.end - t.begin);
  if (s.size() > 24) {
    // If byte 24 lies inside a character, the cut moves back to that character's first byte: a
    // two-byte letter at 23 and 24 gives a cut at 23. Reading s[24] is in range because s is
    // longer than 24 bytes.
    size_t n = 24;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n)) + "...";
  }
  return std::string(s);
}

const char *op_name(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "=";
    case CompareOp::Ne: return "<>";
    case CompareOp::Lt: return "<";
    case CompareOp::Le: return "<=";
    case CompareOp::Gt: return ">";
    case CompareOp::Ge: return ">=";
  }
  return "?";
}

}  // namespace

// Loads the first token but does not report it when it is malformed; next does that inside its try
// block, where a Failure is caught.
Parser::Parser(std::string_view script) : script_(script), lexer_(script) {
  tok_ = lexer_.next();
}

std::string Parser::where_of(const Token &at) const {
  std::string where = "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
  // An error at the end of the text has no token to quote, so the message says the input is
  // incomplete instead.
  if (at.kind == Tok::End) return "incomplete input at " + where;
  return "near \"" + near_text(script_, at) + "\" at " + where;
}

// Does not return. The caller's enter has then no matching leave, which is why next sets nesting_
// to zero for each statement.
void Parser::fail(const Token &at, const std::string &what) {
  error_ = where_of(at) + ": " + what;
  throw Failure{};
}

void Parser::advance() {
  // Nodes take their end from here: once a construct has been read, tok_ is already the token
  // after it.
  prev_end_ = tok_.end;
  tok_ = lexer_.next();
  // Lexer errors surface as soon as the bad token becomes current, so the parse methods need not
  // test for Tok::Error themselves.
  if (tok_.kind == Tok::Error) fail(tok_, tok_.error);
}

bool Parser::at_keyword(std::string_view kw) const {
  return tok_.kind == Tok::Identifier && is_keyword(tok_.value, kw);
}

bool Parser::accept_keyword(std::string_view kw) {
  if (!at_keyword(kw)) return false;
  advance();
  return true;
}

void Parser::expect_keyword(std::string_view kw, const char *what) {
  if (!accept_keyword(kw)) fail(tok_, what);
}

void Parser::expect(Tok kind, const char *what) {
  if (tok_.kind != kind) fail(tok_, what);
  advance();
}

// Limits recursion of the parser itself, which parentheses can deepen without adding a level to
// the tree. add_arg limits the tree, which a long a + b + c + ... deepens in a loop without any
// recursion. Both checks are needed.
void Parser::enter() {
  if (++nesting_ > kMaxExprDepth) fail(tok_, "expression nested too deeply");
}

// The node starts out covering just the start token; callers widen begin and finish widens end.
// Line and column stay those of start, so a message about the node points at that token.
std::unique_ptr<Expr> Parser::node(ExprKind kind, const Token &start) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->begin = start.begin;
  e->end = start.end;
  e->line = start.line;
  e->column = start.column;
  return e;
}

void Parser::add_arg(Expr &parent, std::unique_ptr<Expr> child) {
  // A parent is one level deeper than its deepest child, so the depth is known at each step
  // without walking the tree.
  parent.depth = std::max(parent.depth, child->depth + 1);
  if (parent.depth > kMaxExprDepth) fail(tok_, "expression nested too deeply");
  parent.args.push_back(std::move(child));
}

// Call it after the last token of the construct has been consumed. The maximum keeps a node from
// shrinking below its own start token.
void Parser::finish(Expr &e) { e.end = std::max(e.end, prev_end_); }

// For "a + b" the node spans bytes 0 to 5, while its line and column are those of '+'.
std::unique_ptr<Expr> Parser::binary(ExprKind kind, const Token &op, std::unique_ptr<Expr> left,
                                     std::unique_ptr<Expr> right) {
  auto e = node(kind, op);
  // Has to be read before left is moved into the argument list.
  e->begin = left->begin;
  add_arg(*e, std::move(left));
  add_arg(*e, std::move(right));
  finish(*e);
  return e;
}

Parser::Result Parser::next(SelectStatement *out, std::string *error) {
  *out = SelectStatement{};
  while (tok_.kind == Tok::Semicolon) tok_ = lexer_.next();
  if (tok_.kind == Tok::End) return Result::End;
  nesting_ = 0;
  try {
    // The constructor, the skipping above and the step past ';' can all leave an error token
    // current; it is reported here as part of this statement.
    if (tok_.kind == Tok::Error) fail(tok_, tok_.error);
    parse_query(out);
    if (tok_.kind == Tok::Semicolon) {
      tok_ = lexer_.next();  // a bad token after ';' belongs to the next statement
    } else if (tok_.kind != Tok::End) {
      fail(tok_, "expected ';' or the end of the statement");
    }
    return Result::Statement;
  } catch (const Failure &) {
    // Resume after this statement's ';'. The lexer keeps literals whole, so a
    // ';' inside a string does not end the statement early.
    while (tok_.kind != Tok::Semicolon && tok_.kind != Tok::End) tok_ = lexer_.next();
    if (tok_.kind == Tok::Semicolon) tok_ = lexer_.next();
    *out = SelectStatement{};
    *error = error_;
    return Result::Error;
  }
}

namespace {

// SELECT * over a source of the kind given, for a set operation or a
// parenthesized query.
SelectStatement select_all() {
  // The "*" column carries no expression; parse_select builds its own star columns the same way.
  // Callers fill in the source.
  SelectStatement s;
  ResultColumn rc;
  rc.name = "*";
  s.columns.push_back(std::move(rc));
  return s;
}

}  // namespace

void Parser::parse_query(SelectStatement *out) {
  std::vector<CommonTable> with;
  if (accept_keyword("WITH")) {
    do {
      CommonTable table;
      table.name = parse_name("expected a name after WITH");
      expect_keyword("AS", "expected AS after the WITH name");
      // Checked here for a message that fits WITH; the parenthesis itself is consumed by
      // parse_subquery.
      if (tok_.kind != Tok::LParen) fail(tok_, "expected '(' after AS");
      table.query = parse_subquery();
      // The comma operator consumes the ',' and then keeps the loop going. The other comma lists
      // written as do loops use the same form.
      with.push_back(std::move(table));
    } while (tok_.kind == Tok::Comma && (advance(), true));
  }
  parse_compound(out);
  // Read after the whole set operation, so in "a UNION b ORDER BY x" the order applies to the
  // union and not to b.
  parse_order_limit(out);
  // Assigned last because parse_compound may move *out into the left side of a set operation and
  // start a new one; a list stored earlier would end up on that inner query.
  out->with = std::move(with);
}

// '(' query ')'.
std::shared_ptr<const SelectStatement> Parser::parse_subquery() {
  expect(Tok::LParen, "expected '('");
  enter();
  auto q = std::make_shared<SelectStatement>();
  // The place is that of the query's first token, so it is taken now, while that token is current.
  const std::string where = where_of(tok_);
  parse_query(q.get());
  // Stored after parsing, since a set operation inside parse_query replaces the statement and
  // would take an earlier value away with it.
  q->place = where;
  expect(Tok::RParen, "expected ')' after the subquery");
  leave();
  return q;
}

// Operands come from parse_intersect, so INTERSECT binds tighter: a UNION b INTERSECT c is a UNION
// (b INTERSECT c). UNION and EXCEPT share one level and group to the left: a EXCEPT b UNION c is
// (a EXCEPT b) UNION c.
void Parser::parse_compound(SelectStatement *out) {
  parse_intersect(out);
  while (at_keyword("UNION") || at_keyword("EXCEPT")) {
    // A copy, because advance overwrites tok_ and the operator's place is still needed for the
    // source below.
    const Token op = tok_;
    SetOp kind = SetOp::Except;
    advance();
    if (is_keyword(op.value, "UNION")) {
      kind = accept_keyword("ALL") ? SetOp::UnionAll : SetOp::Union;
      // UNION DISTINCT means the same as plain UNION, so the word is just consumed.
      if (kind == SetOp::Union) accept_keyword("DISTINCT");
    }
    // What has been parsed so far becomes the left operand. It has to be moved out before *out is
    // reset below.
    auto left = std::make_shared<SelectStatement>(std::move(*out));
    auto right = std::make_shared<SelectStatement>();
    parse_intersect(right.get());
    *out = select_all();
    out->source.kind = SourceKind::SetOperation;
    out->source.set_op = kind;
    out->source.query = std::move(left);
    out->source.right = std::move(right);
    out->source.where = where_of(op);
  }
}

// Works as parse_compound does, one level tighter, with parse_core supplying the operands.
void Parser::parse_intersect(SelectStatement *out) {
  parse_core(out);
  while (at_keyword("INTERSECT")) {
    const Token op = tok_;
    advance();
    auto left = std::make_shared<SelectStatement>(std::move(*out));
    auto right = std::make_shared<SelectStatement>();
    parse_core(right.get());
    *out = select_all();
    out->source.kind = SourceKind::SetOperation;
    out->source.set_op = SetOp::Intersect;
    out->source.query = std::move(left);
    out->source.right = std::move(right);
    out->source.where = where_of(op);
  }
}

// Reads one operand of a set operation: a plain SELECT or a whole query in parentheses.
void Parser::parse_core(SelectStatement *out) {
  if (tok_.kind != Tok::LParen) {
    parse_select(out);
    return;
  }
  // (query) keeps its own ORDER BY and LIMIT: SELECT * FROM (query).
  auto q = parse_subquery();
  *out = select_all();
  out->source.kind = SourceKind::Subquery;
  out->source.query = std::move(q);
}

void Parser::parse_order_limit(SelectStatement *out) {
  if (accept_keyword("ORDER")) {
    expect_keyword("BY", "expected BY after ORDER");
    do {
      OrderTerm term;
      term.expr = parse_expr();
      if (accept_keyword("DESC")) {
        term.descending = true;
      } else {
        // Ascending is the default, so ASC is accepted and leaves no trace in the term.
        accept_keyword("ASC");
      }
      out->order_by.push_back(std::move(term));
    } while (tok_.kind == Tok::Comma && (advance(), true));
  }
  if (accept_keyword("LIMIT")) {
    out->limit = parse_count("expected an integer after LIMIT");
    // OFFSET is looked for only after a LIMIT. A negative count arrives as -1 and is raised to 0,
    // so OFFSET -3 skips nothing, while a negative LIMIT stays -1.
    if (accept_keyword("OFFSET")) out->offset = std::max<int64_t>(0, parse_count("expected an integer after OFFSET"));
  }
}

void Parser::parse_select(SelectStatement *out) {
  expect_keyword("SELECT", "expected SELECT");
  if (accept_keyword("DISTINCT")) {
    out->distinct = true;
  } else {
    accept_keyword("ALL");
  }
  do {
    ResultColumn rc;
    if (tok_.kind == Tok::Star) {
      advance();
      // No expression is set for a star; its name alone marks it, and table, when set, narrows it
      // to one source.
      rc.name = "*";
    } else if (at_table_star()) {
      rc.table = tok_.value;
      // The three steps consume the name, the '.' and the '*', which at_table_star has already
      // checked.
      advance();
      advance();
      advance();
      rc.name = "*";
    } else {
      rc.expr = parse_expr();
      if (accept_keyword("AS")) {
        rc.name = parse_name("expected a column name after AS");
      } else if (rc.expr->kind == ExprKind::Column &&
                 (script_[rc.expr->begin] == '"' || !rc.expr->table.empty())) {
        // A quoted name is named without its quotes, t.col as col.
        rc.name = rc.expr->text;
      } else {
        // Other expressions are named by their source text, spacing included: SELECT a  + b gives
        // a column called "a  + b". This relies on begin and end covering the whole expression.
        rc.name = std::string(script_.substr(rc.expr->begin, rc.expr->end - rc.expr->begin));
      }
    }
    out->columns.push_back(std::move(rc));
  } while (tok_.kind == Tok::Comma && (advance(), true));

  if (accept_keyword("FROM")) parse_from(&out->source);
  if (accept_keyword("WHERE")) out->where = parse_expr();
  if (accept_keyword("GROUP")) {
    expect_keyword("BY", "expected BY after GROUP");
    do {
      out->group_by.push_back(parse_expr());
    } while (tok_.kind == Tok::Comma && (advance(), true));
  }
  if (accept_keyword("HAVING")) out->having = parse_expr();
}

// An integer, possibly negative; a negative one reads as -1.
int64_t Parser::parse_count(const char *what) {
  bool negative = false;
  if (tok_.kind == Tok::Minus) {
    negative = true;
    advance();
  }
  if (tok_.kind != Tok::Integer) fail(tok_, what);
  // After a minus sign the digits only have to form an integer; their value is dropped, so -5 and
  // -1 both give -1.
  const int64_t n = negative ? -1 : tok_.integer;
  advance();
  return n;
}

namespace {

// Words that go on with a FROM clause, so none of them is taken for an alias.
bool continues_from(std::string_view word) {
  for (std::string_view kw : {"JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "OUTER", "NATURAL", "ON", "USING"}) {
    if (is_keyword(word, kw)) return true;
  }
  return false;
}

}  // namespace

bool Parser::at_table_star() const {
  if (!((tok_.kind == Tok::Identifier && !is_reserved(tok_.value)) || tok_.kind == Tok::Quoted)) return false;
  // Looks ahead on a copy, leaving the parser's own position alone. lexer_ already stands past
  // tok_, so the copy's first token is the one after the name.
  Lexer ahead = lexer_;
  if (ahead.next().kind != Tok::Dot) return false;
  return ahead.next().kind == Tok::Star;
}

// Joins group to the left: for "a JOIN b ... JOIN c ..." the join of a and b is moved into
// join_left of the second one. A comma counts as a cross join at the same level as the JOIN words.
void Parser::parse_from(SourceRef *out) {
  parse_source(out);
  for (int joined = 1;; ++joined) {
    // Saved before any word is consumed, so the join's place is its first word, such as LEFT in
    // LEFT OUTER JOIN.
    const Token op = tok_;
    JoinKind kind = JoinKind::Inner;
    if (tok_.kind == Tok::Comma) {
      advance();
      kind = JoinKind::Cross;
    } else if (accept_keyword("CROSS")) {
      expect_keyword("JOIN", "expected JOIN after CROSS");
      kind = JoinKind::Cross;
    } else if (accept_keyword("INNER")) {
      expect_keyword("JOIN", "expected JOIN after INNER");
    } else if (accept_keyword("LEFT")) {
      accept_keyword("OUTER");
      expect_keyword("JOIN", "expected JOIN after LEFT");
      kind = JoinKind::Left;
    } else if (at_keyword("RIGHT") || at_keyword("FULL") || at_keyword("NATURAL")) {
      // Recognized just to give a clear message; otherwise they would end the FROM clause and fail
      // later as unexpected words.
      std::string word = tok_.value;
      for (char &c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      fail(tok_, word + " JOIN is not supported: use [INNER] JOIN, LEFT JOIN or CROSS JOIN");
    } else if (!accept_keyword("JOIN")) {
      // No join follows, so *out is complete and the current token belongs to the clause after
      // FROM.
      return;
    }
    // Each join nests the ones before it: capped as nested expressions are.
    if (joined >= kMaxExprDepth) fail(op, "too many tables joined");
    auto right = std::make_shared<SourceRef>();
    parse_source(right.get());
    std::shared_ptr<const Expr> on;
    std::vector<std::string> usingColumns;
    // Cross joins and commas take no condition; an ON after them is not consumed here. The other
    // kinds must have ON or USING.
    if (kind != JoinKind::Cross) {
      if (accept_keyword("USING")) {
        expect(Tok::LParen, "expected '(' after USING");
        do {
          usingColumns.push_back(parse_name("expected a column name"));
        } while (tok_.kind == Tok::Comma && (advance(), true));
        expect(Tok::RParen, "expected ',' or ')'");
      } else {
        expect_keyword("ON", "expected ON or USING after the joined table");
        on = parse_expr();
      }
    }
    // *out holds everything joined so far and is moved away before being reset to describe the new
    // join.
    auto left = std::make_shared<SourceRef>(std::move(*out));
    *out = SourceRef{};
    out->kind = SourceKind::Join;
    out->join_left = std::move(left);
    out->join_right = std::move(right);
    out->join_kind = kind;
    out->on = std::move(on);
    out->using_columns = std::move(usingColumns);
    out->where = where_of(op);
  }
}

void Parser::parse_source(SourceRef *out) {
  parse_table(out);
  if (accept_keyword("AS")) {
    out->alias = parse_name("expected a name after AS");
  } else if ((tok_.kind == Tok::Identifier && !is_reserved(tok_.value) && !continues_from(tok_.value)) ||
             tok_.kind == Tok::Quoted) {
    out->alias = parse_name("expected a name");
  }
}

void Parser::parse_table(SourceRef *out) {
  const char *kExpected =
      "expected stdin, lines('path'), csv('path'), tsv('path'), (SELECT ...) or a WITH name after FROM";
  if (tok_.kind == Tok::LParen) {
    out->kind = SourceKind::Subquery;
    out->query = parse_subquery();
    return;
  }
  // A quoted name is a Named source whatever it spells, so a WITH table called csv or stdin can be
  // reached by quoting it.
  if (tok_.kind == Tok::Quoted) {
    out->kind = SourceKind::Named;
    out->path = tok_.value;
    advance();
    return;
  }
  if (tok_.kind != Tok::Identifier) fail(tok_, kExpected);
  if (is_keyword(tok_.value, "STDIN")) {
    out->kind = SourceKind::Stdin;
    out->path = "-";
    advance();
    // stdin(name => value, ...): the options lines('-', ...) takes.
    if (tok_.kind == Tok::LParen) {
      advance();
      // The first option of stdin has no comma before it, unlike those after a file name, so it is
      // read here. stdin() with nothing inside is accepted too.
      if (tok_.kind != Tok::RParen) parse_source_option(out);
      parse_source_options(out);
    }
    return;
  }
  if (is_keyword(tok_.value, "LINES")) {
    out->kind = SourceKind::Lines;
  } else if (is_keyword(tok_.value, "CSV")) {
    out->kind = SourceKind::Csv;
  } else if (is_keyword(tok_.value, "TSV")) {
    out->kind = SourceKind::Tsv;
  } else if (!is_reserved(tok_.value)) {
    // Any other unreserved word is kept as a name; whether a table of that name exists is not
    // checked here.
    out->kind = SourceKind::Named;
    out->path = tok_.value;
    advance();
    return;
  } else {
    fail(tok_, kExpected);
  }
  // Copied before advance replaces the token, for use in the message below.
  const std::string name = ascii_lower(tok_.value);
  advance();
  // The temporary string lives until the end of the full expression, so the pointer stays valid
  // throughout the call.
  expect(Tok::LParen, ("expected '(' after " + name).c_str());
  if (tok_.kind != Tok::String) fail(tok_, "expected a file name as a string literal");
  out->path = tok_.value;
  advance();
  parse_source_options(out);
}

// The rest of a source's options, each after a comma, and the closing ')'.
void Parser::parse_source_options(SourceRef *out) {
  while (tok_.kind == Tok::Comma) {
    advance();
    parse_source_option(out);
  }
  expect(Tok::RParen, "expected ',' or ')'");
}

void Parser::parse_source_option(SourceRef *out) {
  SourceOption option;
  // Taken from the option's name, so a later message about the option can point there.
  option.line = tok_.line;
  option.column = tok_.column;
  if (tok_.kind != Tok::Identifier) fail(tok_, "expected an option as name => value");
  // Folded to lower case, so Header => true and header => true store the same name.
  option.name = ascii_lower(tok_.value);
  advance();
  expect(Tok::Arrow, "expected '=>' after the option's name");
  if (tok_.kind == Tok::String) {
    option.text = tok_.value;
  } else if (tok_.kind == Tok::Integer) {
    option.kind = SourceOption::Kind::Integer;
    option.integer = tok_.integer;
  } else if (tok_.kind == Tok::Identifier &&
             (is_keyword(tok_.value, "TRUE") || is_keyword(tok_.value, "FALSE"))) {
    option.kind = SourceOption::Kind::Boolean;
    // Booleans share the integer field with numbers, as 1 or 0; kind tells them apart.
    option.integer = is_keyword(tok_.value, "TRUE") ? 1 : 0;
  } else {
    fail(tok_, "expected a string, an integer, true or false as the option's value");
  }
  advance();
  // Options are kept in the order written, repeats included.
  out->options.push_back(std::move(option));
}

// A string literal may serve as a name as well as a bare or quoted word, so AS 'total' works.
// Reserved words have to be quoted.
std::string Parser::parse_name(const char *what) {
  if ((tok_.kind == Tok::Identifier && !is_reserved(tok_.value)) || tok_.kind == Tok::Quoted ||
      tok_.kind == Tok::String) {
    std::string name = tok_.value;
    advance();
    return name;
  }
  fail(tok_, what);
}

// From loosest to tightest the levels are OR, AND, NOT, comparisons, + and -, * / and %, ||, unary
// signs, COLLATE and primaries.
std::unique_ptr<Expr> Parser::parse_expr() { return parse_or(); }

std::unique_ptr<Expr> Parser::parse_or() { return parse_chain("OR", ExprKind::Or, &Parser::parse_and); }

std::unique_ptr<Expr> Parser::parse_and() { return parse_chain("AND", ExprKind::And, &Parser::parse_not); }

// Shared by OR and AND, which differ in keyword, node kind and operand parser. The loop groups to
// the left: a OR b OR c becomes (or (or a b) c), one level deeper for each operand.
std::unique_ptr<Expr> Parser::parse_chain(std::string_view keyword, ExprKind kind,
                                          std::unique_ptr<Expr> (Parser::*operand)()) {
  auto left = (this->*operand)();
  while (at_keyword(keyword)) {
    Token op = tok_;
    advance();
    left = binary(kind, op, std::move(left), (this->*operand)());
  }
  return left;
}

std::unique_ptr<Expr> Parser::parse_not() {
  if (!at_keyword("NOT")) return parse_comparison();
  Token op = tok_;
  advance();
  // parse_not calls itself for a repeated NOT, so a long run of them has to count as nesting.
  enter();
  auto e = node(ExprKind::Not, op);
  // The operand may hold a comparison: NOT a = 1 is NOT (a = 1).
  add_arg(*e, parse_not());
  leave();
  finish(*e);
  return e;
}

std::unique_ptr<Expr> Parser::parse_comparison() {
  auto left = parse_additive();
  // Comparisons, IS NULL, LIKE, REGEXP, IN and BETWEEN share one level and group to the left: a =
  // b IS NULL reads as (a = b) IS NULL. Each round wraps what was built so far in left.
  for (;;) {
    Token op = tok_;
    CompareOp cmp = CompareOp::Eq;
    switch (tok_.kind) {
      case Tok::Eq: cmp = CompareOp::Eq; break;
      case Tok::Ne: cmp = CompareOp::Ne; break;
      case Tok::Lt: cmp = CompareOp::Lt; break;
      case Tok::Le: cmp = CompareOp::Le; break;
      case Tok::Gt: cmp = CompareOp::Gt; break;
      case Tok::Ge: cmp = CompareOp::Ge; break;
      default: {
        if (at_keyword("IS")) {
          // IS is followed only by NULL or NOT NULL; other operands are rejected.
          advance();
          auto e = node(ExprKind::IsNull, op);
          e->begin = left->begin;
          e->negated = accept_keyword("NOT");
          expect_keyword("NULL", e->negated ? "expected NULL after IS NOT" : "expected NULL after IS");
          add_arg(*e, std::move(left));
          finish(*e);
          left = std::move(e);
          continue;
        }
        bool negated = false;
        // NOT after an operand can only belong to one of the four operators below. op still holds
        // the NOT token, so the resulting node's place is at NOT.
        if (at_keyword("NOT")) {
          advance();
          negated = true;
          if (!at_keyword("LIKE") && !at_keyword("REGEXP") && !at_keyword("IN") &&
              !at_keyword("BETWEEN")) {
            fail(tok_, "expected LIKE, REGEXP, IN or BETWEEN after NOT");
          }
        }
        if (at_keyword("LIKE") || at_keyword("REGEXP")) {
          left = parse_pattern_match(std::move(left), op, negated);
        } else if (at_keyword("IN")) {
          left = parse_in(std::move(left), op, negated);
        } else if (at_keyword("BETWEEN")) {
          left = parse_between(std::move(left), op, negated);
        } else {
          // The token is no operator of this level: it is left unconsumed for the caller.
          return left;
        }
        continue;
      }
    }
    advance();
    auto e = binary(ExprKind::Compare, op, std::move(left), parse_additive());
    e->op = cmp;
    left = std::move(e);
  }
}

// Turns the operator into an ordinary function call with the pattern first: name LIKE 'a%' becomes
// (like 'a%' name), the same tree that like('a%', name) gives through parse_call.
std::unique_ptr<Expr> Parser::parse_pattern_match(std::unique_ptr<Expr> left, const Token &op,
                                                  bool negated) {
  const bool like = at_keyword("LIKE");
  Token word = tok_;
  advance();
  auto call = node(ExprKind::Call, word);
  call->text = like ? "like" : "regexp";
  call->begin = left->begin;
  auto pattern = parse_additive();
  std::unique_ptr<Expr> escape;
  // ESCAPE goes with LIKE alone, and its value becomes the third argument.
  if (like && accept_keyword("ESCAPE")) escape = parse_additive();
  add_arg(*call, std::move(pattern));
  add_arg(*call, std::move(left));
  if (escape) add_arg(*call, std::move(escape));
  finish(*call);
  if (!negated) return call;
  // The negated form is a Not node around the call, unlike IN and BETWEEN, which carry a negated
  // flag.
  auto e = node(ExprKind::Not, op);
  e->begin = call->begin;
  add_arg(*e, std::move(call));
  finish(*e);
  return e;
}

std::unique_ptr<Expr> Parser::parse_in(std::unique_ptr<Expr> left, const Token &op,
                                       bool negated) {
  advance();
  auto e = node(ExprKind::In, op);
  e->begin = left->begin;
  e->negated = negated;
  // The tested value is args[0] in both forms; the list items, if any, follow it.
  add_arg(*e, std::move(left));
  if (tok_.kind != Tok::LParen) fail(tok_, "expected '(' after IN");
  {
    // IN (SELECT ...) or IN (WITH ...): a subquery's values, not a list.
    Lexer peek = lexer_;
    // tok_ is the '(' and lexer_ stands after it, so this is the first token inside. Only the copy
    // moves, and the '(' is still there for parse_subquery or for expect below.
    const Token after = peek.next();
    if (after.kind == Tok::Identifier && (is_keyword(after.value, "SELECT") || is_keyword(after.value, "WITH"))) {
      e->kind = ExprKind::InSubquery;
      e->subquery = parse_subquery();
      finish(*e);
      return e;
    }
  }
  expect(Tok::LParen, "expected '(' after IN");
  enter();
  // At least one item is required, so IN () fails in parse_expr.
  add_arg(*e, parse_expr());
  while (tok_.kind == Tok::Comma) {
    advance();
    add_arg(*e, parse_expr());
  }
  expect(Tok::RParen, "expected ',' or ')' in the IN list");
  leave();
  finish(*e);
  return e;
}

std::unique_ptr<Expr> Parser::parse_between(std::unique_ptr<Expr> left, const Token &op,
                                            bool negated) {
  advance();
  auto e = node(ExprKind::Between, op);
  e->begin = left->begin;
  e->negated = negated;
  add_arg(*e, std::move(left));
  // The bounds are read below the level of AND, so the next AND is the one of BETWEEN: x BETWEEN 1
  // AND 2 AND y is (x BETWEEN 1 AND 2) AND y. The arguments are the value, the lower and the upper
  // bound.
  add_arg(*e, parse_additive());
  expect_keyword("AND", "expected AND in BETWEEN");
  add_arg(*e, parse_additive());
  finish(*e);
  return e;
}

// Groups to the left, so 10 - 4 - 3 is (10 - 4) - 3 = 3. Taking the right operand from
// parse_multiplicative makes * bind tighter than +.
std::unique_ptr<Expr> Parser::parse_additive() {
  auto left = parse_multiplicative();
  while (tok_.kind == Tok::Plus || tok_.kind == Tok::Minus) {
    Token op = tok_;
    advance();
    auto e = binary(ExprKind::Arith, op, std::move(left), parse_multiplicative());
    e->arith = op.kind == Tok::Plus ? ArithOp::Add : ArithOp::Sub;
    left = std::move(e);
  }
  return left;
}

std::unique_ptr<Expr> Parser::parse_multiplicative() {
  auto left = parse_concat();
  while (tok_.kind == Tok::Star || tok_.kind == Tok::Slash || tok_.kind == Tok::Percent) {
    Token op = tok_;
    advance();
    auto e = binary(ExprKind::Arith, op, std::move(left), parse_concat());
    e->arith = op.kind == Tok::Star ? ArithOp::Mul : op.kind == Tok::Slash ? ArithOp::Div : ArithOp::Mod;
    left = std::move(e);
  }
  return left;
}

// Concatenation binds tighter than arithmetic: a * b || c reads as a * (b || c).
std::unique_ptr<Expr> Parser::parse_concat() {
  auto left = parse_unary();
  while (tok_.kind == Tok::Concat) {
    Token op = tok_;
    advance();
    left = binary(ExprKind::Concat, op, std::move(left), parse_unary());
  }
  return left;
}

std::unique_ptr<Expr> Parser::parse_unary() {
  if (tok_.kind != Tok::Minus && tok_.kind != Tok::Plus) return parse_postfix();
  Token start = tok_;
  const bool minus = tok_.kind == Tok::Minus;
  advance();
  // -9223372036854775808 is a literal of its own, as is every negative one.
  if (minus && tok_.kind == Tok::Integer) {
    auto e = node(ExprKind::Integer, start);
    // 2^63 does not fit in an int64_t, so the lexer only flags it and the value is supplied here.
    // Other literals are at most INT64_MAX, so negating them cannot overflow.
    e->integer = tok_.only_negative ? INT64_MIN : -tok_.integer;
    advance();
    finish(*e);
    return e;
  }
  // Repeated signs, as in - - a, recurse and count as nesting.
  enter();
  auto operand = parse_unary();
  leave();
  if (!minus) {
    // A unary plus leaves no node, but the span is widened so that +a keeps its sign in the text
    // that names a result column.
    operand->begin = start.begin;
    return operand;
  }
  auto e = node(ExprKind::Negate, start);
  add_arg(*e, std::move(operand));
  finish(*e);
  return e;
}

std::unique_ptr<Expr> Parser::parse_postfix() {
  auto e = parse_primary();
  // Each COLLATE wraps the one before it, so in a COLLATE x COLLATE y the outer node is y. It
  // binds tighter than any binary operator: a = b COLLATE x applies to b alone.
  while (at_keyword("COLLATE")) {
    Token op = tok_;
    advance();
    auto c = node(ExprKind::Collate, op);
    c->begin = e->begin;
    c->text = parse_name("expected a collation name after COLLATE");
    add_arg(*c, std::move(e));
    finish(*c);
    e = std::move(c);
  }
  return e;
}

std::unique_ptr<Expr> Parser::parse_primary() {
  Token start = tok_;
  switch (tok_.kind) {
    case Tok::Integer: {
      // A minus directly before the literal is handled in parse_unary and never gets here, so 2^63
      // has no valid reading at this point.
      if (tok_.only_negative) fail(tok_, "integer literal out of range");
      auto e = node(ExprKind::Integer, start);
      e->integer = tok_.integer;
      advance();
      return e;
    }
    case Tok::Real: {
      auto e = node(ExprKind::Real, start);
      e->real = tok_.real;
      advance();
      return e;
    }
    case Tok::String:
    case Tok::Blob: {
      // Strings and blobs both become Text nodes; the tree does not record which form was written.
      auto e = node(ExprKind::Text, start);
      e->text = tok_.value;
      advance();
      return e;
    }
    case Tok::Quoted: {
      auto e = node(ExprKind::Column, start);
      e->text = tok_.value;
      advance();
      qualify(*e);
      return e;
    }
    case Tok::LParen: {
      advance();
      // The '(' is already consumed, so parse_subquery cannot be used; the steps below mirror it,
      // including storing the place after parsing.
      if (at_keyword("SELECT") || at_keyword("WITH")) {
        auto e = node(ExprKind::Subquery, start);
        enter();
        auto q = std::make_shared<SelectStatement>();
        const std::string where = where_of(tok_);
        parse_query(q.get());
        q->place = where;
        expect(Tok::RParen, "expected ')' after the subquery");
        leave();
        e->subquery = std::move(q);
        finish(*e);
        return e;
      }
      enter();
      auto e = parse_expr();
      expect(Tok::RParen, "expected ')'");
      leave();
      // The parentheses belong to the text that names a result column.
      e->begin = start.begin;
      // Set to the ')' just consumed. In "(a + b) * c" the inner node now spans bytes 0 to 7, and
      // the product's begin, taken from it, includes the '('.
      e->end = prev_end_;
      return e;
    }
    case Tok::Identifier: {
      // NULL, CASE and CAST are reserved, so they have to be tested before the reserved-word check
      // below rejects them.
      if (is_keyword(tok_.value, "NULL")) {
        advance();
        return node(ExprKind::Null, start);
      }
      if (is_keyword(tok_.value, "CASE")) return parse_case(start);
      // EXISTS is not reserved, yet a bare one is read as the operator here; a column of that name
      // has to be quoted.
      if (is_keyword(tok_.value, "EXISTS")) {
        advance();
        if (tok_.kind != Tok::LParen) fail(tok_, "expected '(' after EXISTS");
        auto e = node(ExprKind::Exists, start);
        e->subquery = parse_subquery();
        finish(*e);
        return e;
      }
      if (is_keyword(tok_.value, "CAST")) return parse_cast(start);
      // like and regexp are operators and functions both.
      const bool op_function = is_keyword(tok_.value, "LIKE") || is_keyword(tok_.value, "REGEXP");
      // Leaves the switch for the shared "expected an expression" error.
      if (is_reserved(tok_.value) && !op_function) break;
      std::string name = tok_.value;
      advance();
      if (op_function && tok_.kind != Tok::LParen) fail(tok_, "expected '(' after " + name);
      // Without a '(' the word is a column, possibly with a table before it; with one it is a
      // function name.
      if (tok_.kind != Tok::LParen) {
        auto e = node(ExprKind::Column, start);
        e->text = std::move(name);
        qualify(*e);
        return e;
      }
      return parse_call(start, std::move(name));
    }
    default:
      break;
  }
  fail(tok_, "expected an expression");
}

// After a column's name, ".col" makes the name its table's.
void Parser::qualify(Expr &column) {
  if (tok_.kind != Tok::Dot) return;
  advance();
  if (!((tok_.kind == Tok::Identifier && !is_reserved(tok_.value)) || tok_.kind == Tok::Quoted)) {
    fail(tok_, "expected a column name after '.'");
  }
  column.table = std::move(column.text);
  column.text = tok_.value;
  advance();
  finish(column);
}

std::unique_ptr<Expr> Parser::parse_call(const Token &start, std::string name) {
  advance();  // the '('
  enter();
  auto e = node(ExprKind::Call, start);
  // Function names are stored in lower case, so COUNT(x) and count(x) give the same tree.
  e->text = ascii_lower(name);
  if (tok_.kind == Tok::Star) {
    Token star = tok_;
    advance();
    // The star becomes an argument node of its own, so f(*) differs from f(), which has no
    // arguments. It is accepted for any function name here.
    add_arg(*e, node(ExprKind::Star, star));
  } else if (tok_.kind != Tok::RParen) {
    e->distinct = accept_keyword("DISTINCT");
    add_arg(*e, parse_expr());
    while (tok_.kind == Tok::Comma) {
      advance();
      add_arg(*e, parse_expr());
    }
  }
  expect(Tok::RParen, "expected ',' or ')' in the argument list");
  leave();
  finish(*e);
  return e;
}

// Only the form with WHEN directly after CASE is accepted. Arguments are stored flat as condition,
// result, condition, result, with the ELSE value last: CASE WHEN a THEN b ELSE c END has the
// arguments a, b, c and has_else set.
std::unique_ptr<Expr> Parser::parse_case(const Token &start) {
  advance();
  enter();
  auto e = node(ExprKind::Case, start);
  if (!at_keyword("WHEN")) fail(tok_, "expected WHEN after CASE");
  while (accept_keyword("WHEN")) {
    add_arg(*e, parse_expr());
    expect_keyword("THEN", "expected THEN");
    add_arg(*e, parse_expr());
  }
  if (accept_keyword("ELSE")) {
    add_arg(*e, parse_expr());
    e->has_else = true;
  }
  expect_keyword("END", "expected WHEN, ELSE or END");
  leave();
  finish(*e);
  return e;
}

std::unique_ptr<Expr> Parser::parse_cast(const Token &start) {
  advance();
  expect(Tok::LParen, "expected '(' after CAST");
  enter();
  auto e = node(ExprKind::Cast, start);
  add_arg(*e, parse_expr());
  expect_keyword("AS", "expected AS in CAST");
  if (tok_.kind == Tok::Identifier && (is_keyword(tok_.value, "INTEGER") || is_keyword(tok_.value, "INT"))) {
    // Synonyms are folded into one spelling: INT is stored as INTEGER, and DOUBLE and FLOAT as
    // REAL, so readers of the tree meet three type names.
    e->text = "INTEGER";
  } else if (tok_.kind == Tok::Identifier && (is_keyword(tok_.value, "REAL") || is_keyword(tok_.value, "DOUBLE") ||
                                               is_keyword(tok_.value, "FLOAT"))) {
    e->text = "REAL";
  } else if (tok_.kind == Tok::Identifier && is_keyword(tok_.value, "TEXT")) {
    e->text = "TEXT";
  } else {
    fail(tok_, "expected INTEGER, REAL or TEXT");
  }
  advance();
  expect(Tok::RParen, "expected ')'");
  leave();
  finish(*e);
  return e;
}

// Gives a fully parenthesized prefix form that shows how the parser grouped an expression: a OR b
// AND c prints as (or a (and b c)).
std::string describe(const Expr &e) {
  auto list = [&](std::string head) {
    for (const auto &a : e.args) head += " " + describe(*a);
    return "(" + head + ")";
  };
  switch (e.kind) {
    case ExprKind::Null: return "NULL";
    case ExprKind::Integer: return std::to_string(e.integer);
    case ExprKind::Real: {
      char buf[kRealChars];
      return std::string(buf, format_real(e.real, buf));
    }
    case ExprKind::Text: {
      std::string s = "'";
      for (char c : e.text) {
        s += c;
        // Doubles each quote, so the text it's prints as 'it''s', the way it would be written in
        // SQL.
        if (c == '\'') s += '\'';
      }
      return s + "'";
    }
    case ExprKind::Column: return e.table.empty() ? e.text : e.table + "." + e.text;
    case ExprKind::Star: return "*";
    case ExprKind::Call: return list(e.distinct ? e.text + " distinct" : e.text);
    case ExprKind::Compare: return list(op_name(e.op));
    case ExprKind::And: return list("and");
    case ExprKind::Or: return list("or");
    case ExprKind::Not: return list("not");
    case ExprKind::IsNull: return list(e.negated ? "is-not-null" : "is-null");
    case ExprKind::Collate: return list("collate " + e.text);
    case ExprKind::Arith: return list(arith_symbol(e.arith));
    case ExprKind::Concat: return list("||");
    case ExprKind::Negate: return list("negate");
    case ExprKind::Case: return list(e.has_else ? "case-else" : "case");
    case ExprKind::In: return list(e.negated ? "not-in" : "in");
    case ExprKind::Between: return list(e.negated ? "not-between" : "between");
    case ExprKind::Cast: return list("cast " + e.text);
    // The query inside is not printed; the byte offset in the script stands for it and keeps two
    // subqueries at different places apart.
    case ExprKind::Subquery: return "(subquery " + std::to_string(e.begin) + ")";
    case ExprKind::Exists: return "(exists " + std::to_string(e.begin) + ")";
    // The tested value is an ordinary argument here and is printed after the offset.
    case ExprKind::InSubquery: return list((e.negated ? "not-in-subquery " : "in-subquery ") + std::to_string(e.begin));
  }
  return "?";
}

}  // namespace tabulon::sql
