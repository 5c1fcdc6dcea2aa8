// The shell's SQL front end driven directly: what the parser makes of a
// statement, where it reports a syntax error, and what statements answer on a
// connection with the module loaded.
#include <gtest/gtest.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/connection.h"
#include "engine/heap.h"
#include "sql/parse/lexer.h"
#include "sql/parse/parser.h"
#include "sql/exec/order/run_merge_sort.h"
#include "sql/exec/pipeline/statement_control.h"
#include "sql/function/builtins.h"
#include "sql/plan/physical_plan.h"
#include "sql/plan/plan.h"
#include "sql/session.h"
#include "no_rows_source.h"
#include "test_support.h"

namespace tabulon::sql {
namespace {

// TABULON_SHELL_DATA names the directory of the fixture files, and paths are made by appending to
// it, as in kData + "/words.txt". kWords, kNames, kPrices and kReals further down are
// namespace-scope strings built from this one. Within one translation unit such strings are
// initialized in the order they are defined, so this definition has to stay above them.
const std::string kData = TABULON_SHELL_DATA;

// The statement in one line: result columns, then the clauses it has.
std::string show(const SelectStatement &s) {
  // Calls itself for each nested query and wraps the result in braces, so the nesting the parser
  // built can be read from the expected text. Brackets hold a result column's name, so "1 AS [e]"
  // is the expression 1 under the name e.
  std::string out;
  for (size_t i = 0; i < s.with.size(); ++i) {
    // The first entry opens the clause and later ones continue it with a comma. Names are printed
    // bare, so a quoted name such as "b c" shows as b c AS {...}.
    out += (i == 0 ? "WITH " : ", ") + s.with[i].name + " AS {" + show(*s.with[i].query) + "}";
  }
  if (!s.with.empty()) out += " ";
  // A set operation keeps its left input in source.query and its right input in source.right. The
  // select list, FROM and alias are printed in the other branch, but ORDER BY and LIMIT are
  // printed after both. That is why an ORDER BY that belongs to the whole result appears behind
  // the last closing brace, as in {1 AS [1]} EXCEPT {4 AS [4]} ORDER BY 1.
  if (s.source.kind == SourceKind::SetOperation) {
    // Indexed by the numeric value of set_op, so the entries must stand in the order of that
    // enumeration. A new operator placed in the middle of it would shift the names printed here.
    const char *ops[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
    out += "{" + show(*s.source.query) + "} " + ops[static_cast<int>(s.source.set_op)] + " {" +
           show(*s.source.right) + "}";
  } else {
    out += s.distinct ? "DISTINCT " : "";
  for (size_t i = 0; i < s.columns.size(); ++i) {
    if (i > 0) out += ", ";
    // A result column without an expression is a star. The name is printed even when the statement
    // gave no alias, because the parser then names the column after its source text: SELECT 1 = 2
    // gives [1 = 2].
    out += s.columns[i].expr ? describe(*s.columns[i].expr) + " AS [" + s.columns[i].name + "]" : "*";
  }
  // Indexed by SourceKind, so the order of the names is tied to that enumeration. The lookup below
  // is reached just for kinds strictly between Stdin and Subquery, which leaves lines, csv and
  // tsv. The first two entries keep the positions right.
  const char *kinds[] = {"", "stdin", "lines", "csv", "tsv"};
  if (s.source.kind == SourceKind::Stdin) out += " FROM stdin";
  if (s.source.kind == SourceKind::Subquery) out += " FROM {" + show(*s.source.query) + "}";
  // For a named table the parser stores the name in source.path, the same field that holds the
  // file name of lines(), csv() and tsv().
  if (s.source.kind == SourceKind::Named) out += " FROM " + s.source.path;
  // This range check relies on the file-reading kinds lying between Stdin and Subquery in the
  // enumeration. A kind inserted there without an entry in kinds would read past the array.
  if (s.source.kind > SourceKind::Stdin && s.source.kind < SourceKind::Subquery) {
    out += std::string(" FROM ") + kinds[static_cast<int>(s.source.kind)] + "(" + s.source.path;
    for (const SourceOption &o : s.source.options) {
      out += ", " + o.name + "=";
      // Text options print in quotes and the others as numbers. A boolean arrives as an integer,
      // so header => false is expected as header=0, while delim => ';' is expected as delim=';'.
      if (o.kind == SourceOption::Kind::Text) {
        out += "'" + o.text + "'";
      } else {
        out += std::to_string(o.integer);
      }
    }
    out += ")";
  }
  if (!s.source.alias.empty()) out += " AS " + s.source.alias;
  }
  if (s.where) out += " WHERE " + describe(*s.where);
  for (size_t i = 0; i < s.group_by.size(); ++i) {
    out += i == 0 ? " GROUP BY " : ", ";
    out += describe(*s.group_by[i]);
  }
  if (s.having) out += " HAVING " + describe(*s.having);
  for (size_t i = 0; i < s.order_by.size(); ++i) {
    out += i == 0 ? " ORDER BY " : ", ";
    // Ascending is the default and prints nothing, so "2 ASC" and "2" give the same text. Only
    // DESC leaves a mark.
    out += describe(*s.order_by[i].expr) + (s.order_by[i].descending ? " DESC" : "");
  }
  // A negative limit stands for no limit, which is why LIMIT -1 disappears from the output while
  // LIMIT 0 is kept. The offset has no such marker: 0 and a missing OFFSET look alike.
  if (s.limit >= 0) out += " LIMIT " + std::to_string(s.limit);
  if (s.offset > 0) out += " OFFSET " + std::to_string(s.offset);
  return out;
}

// One row of the parser tables. Both members point at string literals, which live as long as the
// program, so rows can be copied freely.
struct ParseRow {
  const char *sql;
  const char *want;  // show() of the statement, or the error message
};

// Functions and operators print in prefix form with the operator's own argument order. LIKE and
// REGEXP become calls whose pattern comes first, so 'abc' LIKE 'a%' is expected as (like 'a%'
// 'abc'), and NOT LIKE is a (not ...) around that call. NOT IN has a name of its own, not-in.
TEST(SqlParser, Expressions) {
  const ParseRow rows[] = {
      {"SELECT 1", "1 AS [1]"},
      {"SELECT -42", "-42 AS [-42]"},
      {"SELECT 'it''s'", "'it''s' AS ['it''s']"},
      {"SELECT X'C3A4', x''", "'\xC3\xA4' AS [X'C3A4'], '' AS [x'']"},
      {"SELECT NULL, null", "NULL AS [NULL], NULL AS [null]"},
      {"select Upper('a', 'tr')", "(upper 'a' 'tr') AS [Upper('a', 'tr')]"},
      {"SELECT f()", "(f) AS [f()]"},
      {"SELECT like('a%', 'abc'), REGEXP('x', 'y')",
       "(like 'a%' 'abc') AS [like('a%', 'abc')], (regexp 'x' 'y') AS [REGEXP('x', 'y')]"},
      {"SELECT 'abc' LIKE 'a%'", "(like 'a%' 'abc') AS ['abc' LIKE 'a%']"},
      {"SELECT 'a%' LIKE 'a!%' ESCAPE '!' AS e", "(like 'a!%' 'a%' '!') AS [e]"},
      {"SELECT 'a' NOT LIKE 'b' AS e", "(not (like 'b' 'a')) AS [e]"},
      {"SELECT 'abc' REGEXP 'a.c' AS e", "(regexp 'a.c' 'abc') AS [e]"},
      {"SELECT 'abc' NOT REGEXP 'a' AS e", "(not (regexp 'a' 'abc')) AS [e]"},
      {"SELECT 1 = 2, 1 == 2, 1 <> 2, 1 != 2",
       "(= 1 2) AS [1 = 2], (= 1 2) AS [1 == 2], (<> 1 2) AS [1 <> 2], (<> 1 2) AS [1 != 2]"},
      {"SELECT 1 < 2 AS a, 1 <= 2 AS b, 1 > 2 AS c, 1 >= 2 AS d",
       "(< 1 2) AS [a], (<= 1 2) AS [b], (> 1 2) AS [c], (>= 1 2) AS [d]"},
      // NOT binds looser than comparisons, AND tighter than OR.
      {"SELECT NOT 1 = 2 AND 3 OR 4 AS e", "(or (and (not (= 1 2)) 3) 4) AS [e]"},
      {"SELECT 1 OR 2 AND 3 AS e", "(or 1 (and 2 3)) AS [e]"},
      {"SELECT NOT NOT 1 AS e", "(not (not 1)) AS [e]"},
      {"SELECT (1 OR 2) AND 3 AS e", "(and (or 1 2) 3) AS [e]"},
      // COLLATE binds to the operand just before it.
      {"SELECT 'a' = 'b' COLLATE de AS e", "(= 'a' (collate de 'b')) AS [e]"},
      {"SELECT 'a' COLLATE \"x y\" < 'b' AS e", "(< (collate x y 'a') 'b') AS [e]"},
      {"SELECT 1 IS NULL, 1 IS NOT NULL",
       "(is-null 1) AS [1 IS NULL], (is-not-null 1) AS [1 IS NOT NULL]"},
      {"SELECT 'a' LIKE 'A' = 1 AS e", "(= (like 'A' 'a') 1) AS [e]"},
      {"SELECT ( 1 ) AS e, (2)", "1 AS [e], 2 AS [(2)]"},
      {"SELECT /* note */ 1 -- rest\n", "1 AS [1]"},
      // A quoted name names its result column without the quotes; other
      // expressions by their text.
      {"SELECT line, \"line\", \"a\"\"b\", \"x y\" AS z, (\"line\"), \"line\" || 'x' FROM stdin",
       "line AS [line], line AS [line], a\"b AS [a\"b], x y AS [z], line AS [(\"line\")], "
       "(|| line 'x') AS [\"line\" || 'x'] FROM stdin"},
      // Arithmetic binds tighter than comparison, || tightest; unary minus
      // folds into a literal.
      {"SELECT 1 + 2 * 3 - 4 AS e", "(- (+ 1 (* 2 3)) 4) AS [e]"},
      {"SELECT 'a' || 'b' || 1 = 'ab1' AS e", "(= (|| (|| 'a' 'b') 1) 'ab1') AS [e]"},
      {"SELECT 7 / 2 % 3, -x, - -1, -9223372036854775808",
       "(% (/ 7 2) 3) AS [7 / 2 % 3], (negate x) AS [-x], (negate -1) AS [- -1], "
       "-9223372036854775808 AS [-9223372036854775808]"},
      {"SELECT x NOT IN (1, 2) AS e, x BETWEEN 1 AND 2 + 1 AS f",
       "(not-in x 1 2) AS [e], (between x 1 (+ 2 1)) AS [f]"},
      {"SELECT CASE WHEN x THEN 1 WHEN y THEN 2 ELSE 3 END AS e, CAST(x AS int) AS f",
       "(case-else x 1 y 2 3) AS [e], (cast INTEGER x) AS [f]"},
      {"SELECT count(*), count(DISTINCT x COLLATE de), group_concat(x, ';')",
       "(count *) AS [count(*)], (count distinct (collate de x)) AS [count(DISTINCT x COLLATE de)], "
       "(group_concat x ';') AS [group_concat(x, ';')]"},
      // Names in any script; a byte-order mark before the script is skipped.
      {"SELECT größe AS Größe, x COLLATE größe AS ключ, 名前",
       "größe AS [Größe], (collate größe x) AS [ключ], 名前 AS [名前]"},
      {"\xEF\xBB\xBFSELECT 1", "1 AS [1]"},
  };
  // SCOPED_TRACE puts the statement's text into a failure message. The ASSERT ends the whole test
  // at the first row that does not parse, since show() would have no statement to print.
  for (const ParseRow &row : rows) {
    SCOPED_TRACE(row.sql);
    Parser p(row.sql);
    SelectStatement s;
    std::string error;
    ASSERT_EQ(p.next(&s, &error), Parser::Result::Statement) << error;
    EXPECT_EQ(show(s), row.want);
    // A second call must report the end of the input. It shows that the first call consumed the
    // whole text, so trailing input that was left over fails the row even when the statement
    // itself looks right.
    EXPECT_EQ(p.next(&s, &error), Parser::Result::End);
  }
}

// Covers what surrounds the expressions: sources and their options, WITH, set operations and
// subqueries. A parenthesized operand with a LIMIT of its own is wrapped as * FROM {...}, which
// keeps that LIMIT inside the operand and apart from one that belongs to the whole result.
TEST(SqlParser, Clauses) {
  // The numbers in the subquery forms are zero-based offsets into the statement. In the last row,
  // 7 is the opening parenthesis of (SELECT 1), 24 is the 1 on the left of NOT IN, and 49 is the E
  // of EXISTS. Changing the text before one of them changes the expected number.
  const ParseRow rows[] = {
      {"SELECT line FROM lines('a b.txt')", "line AS [line] FROM lines(a b.txt)"},
      {"SELECT line FROM STDIN WHERE line <> ''",
       "line AS [line] FROM stdin WHERE (<> line '')"},
      {"SELECT line AS l FROM stdin ORDER BY l COLLATE de DESC, 2 ASC, line LIMIT 3",
       "line AS [l] FROM stdin ORDER BY (collate de l) DESC, 2, line LIMIT 3"},
      {"SELECT 1 LIMIT 0", "1 AS [1] LIMIT 0"},
      {"SELECT 1 LIMIT -1", "1 AS [1]"},
      {"SELECT 1 AS 'one', 2 AS \"two\"", "1 AS [one], 2 AS [two]"},
      {"SELECT DISTINCT * FROM csv('a.csv', header => false, delim => ';', n => 2)",
       "DISTINCT * FROM csv(a.csv, header=0, delim=';', n=2)"},
      {"SELECT line FROM tsv('-') GROUP BY line COLLATE de, 2 HAVING count(*) > 1 LIMIT 5 OFFSET 2",
       "line AS [line] FROM tsv(-) GROUP BY (collate de line), 2 HAVING (> (count *) 1) LIMIT 5 OFFSET 2"},
      {"SELECT x FROM (SELECT 1 AS x) AS t", "x AS [x] FROM {1 AS [x]} AS t"},
      {"SELECT x FROM (SELECT 1 AS x LIMIT 1) t WHERE x", "x AS [x] FROM {1 AS [x] LIMIT 1} AS t WHERE x"},
      {"WITH a AS (SELECT 1), \"b c\" AS (SELECT * FROM a) SELECT * FROM \"b c\"",
       "WITH a AS {1 AS [1]}, b c AS {* FROM a} * FROM b c"},
      // INTERSECT binds tighter; UNION and EXCEPT go left to right; ORDER BY
      // and LIMIT are the whole result's.
      {"SELECT 1 UNION SELECT 2 INTERSECT SELECT 3 EXCEPT SELECT 4 ORDER BY 1 LIMIT 2",
       "{{1 AS [1]} UNION {{2 AS [2]} INTERSECT {3 AS [3]}}} EXCEPT {4 AS [4]} ORDER BY 1 LIMIT 2"},
      {"SELECT 1 UNION ALL (SELECT 2 UNION DISTINCT SELECT 3 LIMIT 1)",
       "{1 AS [1]} UNION ALL {* FROM {{2 AS [2]} UNION {3 AS [3]} LIMIT 1}}"},
      {"SELECT (SELECT 1) AS a, 1 NOT IN (SELECT 2), NOT EXISTS (SELECT 3)",
       "(subquery 7) AS [a], (not-in-subquery 24 1) AS [1 NOT IN (SELECT 2)], (not (exists 49)) AS [NOT EXISTS (SELECT 3)]"},
  };
  for (const ParseRow &row : rows) {
    SCOPED_TRACE(row.sql);
    Parser p(row.sql);
    SelectStatement s;
    std::string error;
    ASSERT_EQ(p.next(&s, &error), Parser::Result::Statement) << error;
    EXPECT_EQ(show(s), row.want);
  }
}

// Two shapes of message are fixed here. With a token to blame, the text says near and gives the
// token's first column. At the end of the input it says incomplete input and gives the column
// after the last character: SELECT is six characters long, so its error is at column 7.
TEST(SqlParser, ErrorsNameThePosition) {
  // Lines and columns start at 1. In SELECT 'ä', € the literal takes columns 8 to 10, the comma 11
  // and the blank 12, so the euro sign is at 13. Counted in bytes it would be 14, because ä takes
  // two.
  const ParseRow rows[] = {
      {"SELECT 1 FROM", "incomplete input at line 1, column 14: expected stdin, lines('path'), csv('path'), tsv('path'), (SELECT ...) or a WITH name after FROM"},
      {"SELECT\n  FROM x", "near \"FROM\" at line 2, column 3: expected an expression"},
      {"FROM x", "near \"FROM\" at line 1, column 1: expected SELECT"},
      // Columns count characters, not bytes.
      {"SELECT 'ä', €", "near \"€\" at line 1, column 13: unrecognized token"},
      {"SELECT 'abc", "near \"'abc\" at line 1, column 8: unterminated string literal"},
      {"SELECT \"abc", "near \"\"abc\" at line 1, column 8: unterminated quoted identifier"},
      {"SELECT X'C3A'", "near \"X'C3A'\" at line 1, column 8: blob literal needs an even number of hex digits"},
      {"SELECT X'G0'", "near \"X'G0'\" at line 1, column 8: blob literal holds a character that is not a hex digit"},
      {"SELECT 9223372036854775808", "near \"9223372036854775808\" at line 1, column 8: integer literal out of range"},
      {"SELECT 12ab", "near \"12ab\" at line 1, column 8: malformed number"},
      {"SELECT 1 2", "near \"2\" at line 1, column 10: expected ';' or the end of the statement"},
      {"SELECT (1", "incomplete input at line 1, column 10: expected ')'"},
      {"SELECT f(1,)", "near \")\" at line 1, column 12: expected an expression"},
      {"SELECT f(1 2)", "near \"2\" at line 1, column 12: expected ',' or ')' in the argument list"},
      {"SELECT like", "incomplete input at line 1, column 12: expected '(' after like"},
      {"SELECT 1 IS 2", "near \"2\" at line 1, column 13: expected NULL after IS"},
      {"SELECT 1 NOT 2", "near \"2\" at line 1, column 14: expected LIKE, REGEXP, IN or BETWEEN after NOT"},
      {"SELECT 1 COLLATE", "incomplete input at line 1, column 17: expected a collation name after COLLATE"},
      {"SELECT 1 AS FROM", "near \"FROM\" at line 1, column 13: expected a column name after AS"},
      {"SELECT -", "incomplete input at line 1, column 9: expected an expression"},
      {"SELECT 1 ORDER 1", "near \"1\" at line 1, column 16: expected BY after ORDER"},
      {"SELECT 1 LIMIT 'x'", "near \"'x'\" at line 1, column 16: expected an integer after LIMIT"},
      {"SELECT line FROM lines(path)", "near \"path\" at line 1, column 24: expected a file name as a string literal"},
      {"SELECT line FROM 1", "near \"1\" at line 1, column 18: expected stdin, lines('path'), csv('path'), tsv('path'), (SELECT ...) or a WITH name after FROM"},
      {"SELECT 1 UNION", "incomplete input at line 1, column 15: expected SELECT"},
      {"SELECT 1 UNION ALL ORDER BY 1", "near \"ORDER\" at line 1, column 20: expected SELECT"},
      {"SELECT 1 FROM (SELECT 2", "incomplete input at line 1, column 24: expected ')' after the subquery"},
      {"SELECT 1 FROM (SELECT 2) AS", "incomplete input at line 1, column 28: expected a name after AS"},
      {"WITH t SELECT 1", "near \"SELECT\" at line 1, column 8: expected AS after the WITH name"},
      {"WITH t AS SELECT 1", "near \"SELECT\" at line 1, column 11: expected '(' after AS"},
      {"WITH t AS (SELECT 1) t", "near \"t\" at line 1, column 22: expected SELECT"},
      {"SELECT EXISTS 1", "near \"1\" at line 1, column 15: expected '(' after EXISTS"},
      {"SELECT 1 IN (SELECT 2", "incomplete input at line 1, column 22: expected ')' after the subquery"},
      {"SELECT (SELECT 1 ORDER BY)", "near \")\" at line 1, column 26: expected an expression"},
      {"SELECT 'a' LIKE", "incomplete input at line 1, column 16: expected an expression"},
      {"SELECT 1 WHERE", "incomplete input at line 1, column 15: expected an expression"},
      {"SELECT", "incomplete input at line 1, column 7: expected an expression"},
      {"SELECT 'a very long string literal that goes on' x",
       "near \"x\" at line 1, column 50: expected ';' or the end of the statement"},
      {"SELECT 1 ! 2", "near \"!\" at line 1, column 10: unrecognized token"},
  };
  for (const ParseRow &row : rows) {
    SCOPED_TRACE(row.sql);
    Parser p(row.sql);
    SelectStatement s;
    std::string error;
    ASSERT_EQ(p.next(&s, &error), Parser::Result::Error);
    // The whole message is compared, including the list of things the parser would have accepted,
    // so rewording a message or adding a kind of source means changing rows here.
    EXPECT_EQ(error, row.want);
  }
}

// A recursive parser without a depth limit would run out of stack on these inputs and take the
// test process down with it. The cap turns that into an ordinary error message.
TEST(SqlParser, NestingIsCappedNotOverflowed) {
  // Joins n copies of a piece of SQL. With n = 3 and "(" it gives "(((".
  auto repeat = [](const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Some rows nest through syntax, such as parentheses, NOT and calls. The chains nest without any
  // bracket: each further operator takes the expression built so far as its operand, so 1 = 1 = 1
  // is a tree of depth two, and 100000 repeats make a tree as deep as the parentheses do.
  const struct {
    const char *name;
    std::string sql;
  } rows[] = {
      {"parentheses", "SELECT " + repeat("(", 100000) + "1" + repeat(")", 100000)},
      {"unclosed parentheses", "SELECT " + repeat("(", 100000)},
      {"NOT chain", "SELECT " + repeat("NOT ", 100000) + "1"},
      {"nested calls", "SELECT " + repeat("upper(", 100000) + "'a'" + repeat(")", 100000)},
      {"AND chain", "SELECT 1" + repeat(" AND 1", 100000)},
      {"comparison chain", "SELECT 1" + repeat(" = 1", 100000)},
      {"COLLATE chain", "SELECT 1" + repeat(" COLLATE x", 100000)},
      {"LIKE chain", "SELECT 'a'" + repeat(" LIKE 'a'", 100000)},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Parser p(row.sql);
    SelectStatement s;
    std::string error;
    ASSERT_EQ(p.next(&s, &error), Parser::Result::Error);
    // Looks for the core of the message because its position differs from row to row with the
    // length of the repeated piece.
    EXPECT_NE(error.find("expression nested too deeply"), std::string::npos) << error;
  }
  // Just inside the cap still parses.
  const std::string inside =
      "SELECT " + repeat("(", kMaxExprDepth - 1) + "1" + repeat(")", kMaxExprDepth - 1);
  Parser p(inside);
  SelectStatement s;
  std::string error;
  // With kMaxExprDepth - 1 pairs of parentheses around the literal the statement still has to
  // parse. Together with the rows above it keeps the cap from being lowered unnoticed.
  EXPECT_EQ(p.next(&s, &error), Parser::Result::Statement) << error;
  // Joins nest the ones before them: capped too.
  const std::string many = "SELECT 1 FROM stdin" + repeat(" JOIN stdin ON 1", 100000);
  Parser joins(many);
  ASSERT_EQ(joins.next(&s, &error), Parser::Result::Error);
  EXPECT_NE(error.find("too many tables joined"), std::string::npos) << error;
  // The first stdin plus kMaxExprDepth - 1 more makes exactly kMaxExprDepth tables, a number that
  // still has to be accepted.
  const std::string fewer = "SELECT 1 FROM stdin" + repeat(", stdin", kMaxExprDepth - 1);
  Parser within(fewer);
  EXPECT_EQ(within.next(&s, &error), Parser::Result::Statement) << error;
}

// After an error the next call goes on behind the semicolon that ends the failed statement, and
// empty statements between semicolons produce no result. The semicolon inside 'x;y' ends nothing.
// Positions are counted from the start of the script, not of the statement, which is how the third
// statement's error comes to be at column 43.
TEST(SqlParser, ErrorCostsOnlyItsStatement) {
  Parser p("SELECT 1 FROM; ;; SELECT 2; SELECT 'x;y' +; SELECT 'open;\nSELECT 3");
  SelectStatement s;
  std::string error;
  std::vector<std::string> seen;
  for (;;) {
    Parser::Result r = p.next(&s, &error);
    // Only End leaves the loop. An error is recorded like a statement and parsing goes on, so the
    // vector holds one entry for each result in script order.
    if (r == Parser::Result::End) break;
    seen.push_back(r == Parser::Result::Statement ? show(s) : "error: " + error);
  }
  const std::vector<std::string> want = {
      "error: near \";\" at line 1, column 14: expected stdin, lines('path'), csv('path'), tsv('path'), (SELECT ...) or a WITH name after FROM",
      "2 AS [2]",
      "error: near \";\" at line 1, column 43: expected an expression",
      // The open literal runs to the end, taking the last statement with it.
      "error: near \"'open;\nSELECT 3\" at line 1, column 52: unterminated string literal",
  };
  EXPECT_EQ(seen, want);
}

// complete_prefix gives the number of bytes up to and including a semicolon that ends a statement,
// or 0 when there is none yet. Semicolons in string literals, quoted names and comments do not
// count. In SELECT 'it''s;'; x the literal covers bytes 8 to 15, its own semicolon is passed over,
// and the answer is 16.
TEST(SqlLexer, CompletePrefix) {
  const struct {
    const char *text;
    size_t want;
  } rows[] = {
      {"", 0},
      {"SELECT 1", 0},
      {"SELECT 1;", 9},
      {"SELECT 1; SELECT", 9},
      {"SELECT ';'", 0},
      {"SELECT 'it''s;'; x", 16},
      {"SELECT \"a;b\";", 13},
      {"SELECT 1 -- ;", 0},
      {"SELECT 1 -- ;\n;", 15},
      {"SELECT /* ; */ 1;", 17},
      {"SELECT /* ; ", 0},
      {"SELECT 'open; ", 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(complete_prefix(row.text), row.want);
  }
}

// The sort that merges groups agrees with std::stable_sort, ties in their
// first order, whatever order the input has.
TEST(RunMergeSort, AgreesWithStableSort) {
  // Each row makes a key from the item's position, the number of items and a pseudo-random number.
  // The lambdas capture nothing, so they convert to the plain function pointer. In the descending
  // rows i is below n, so n - i is at least 1 and the unsigned subtraction does not wrap.
  const struct {
    const char *name;
    int (*key)(size_t i, size_t n, unsigned noise);
  } rows[] = {
      {"random with many ties", [](size_t, size_t, unsigned r) { return static_cast<int>(r % 50); }},
      {"ascending", [](size_t i, size_t, unsigned) { return static_cast<int>(i); }},
      {"descending", [](size_t i, size_t n, unsigned) { return static_cast<int>(n - i); }},
      {"descending with ties", [](size_t i, size_t n, unsigned) { return static_cast<int>((n - i) / 3); }},
      {"nearly sorted", [](size_t i, size_t, unsigned r) { return static_cast<int>(i / 10 + r % 3); }},
      // In order at the start, where the sort looks, and not after it.
      {"sorted start, random rest",
       [](size_t i, size_t, unsigned r) { return static_cast<int>(i < 5000 ? i : r % 5000); }},
      {"sorted start, descending rest",
       [](size_t i, size_t n, unsigned) { return static_cast<int>(i < 5000 ? i : (n - i) / 2); }},
  };
  // A fixed start value makes each run use the same data, so a failure can be repeated. The state
  // is carried on through rows and sizes, which means that adding a row or a size changes the
  // numbers that later ones get.
  unsigned state = 12345;
  for (const auto &row : rows) {
    // 0, 1 and 2 are the inputs with little or nothing to sort. The two rows with a sorted start
    // change their pattern at item 5000, so they differ from plain ascending order at 20000 items
    // alone; at the smaller sizes they are ascending.
    for (size_t n : {0, 1, 2, 23, 24, 25, 49, 1000, 20000}) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(n) + " items");
      std::vector<std::pair<int, size_t>> items;
      for (size_t i = 0; i < n; ++i) {
        // A linear congruential generator on unsigned arithmetic, where overflow wraps by
        // definition. The caller takes the upper half by shifting 16 bits, because the low bits of
        // such a generator repeat after a short period.
        state = state * 1103515245u + 12345u;
        // The second member records the item's place in the input. The comparison ignores it, so
        // it serves to tell equal keys apart afterwards.
        items.emplace_back(row.key(i, n, state >> 16), i);
      }
      auto want = items;
      auto byKey = [](const std::pair<int, size_t> &a, const std::pair<int, size_t> &b) { return a.first < b.first; };
      std::stable_sort(want.begin(), want.end(), byKey);
      run_merge_sort(items, byKey);
      // Compares keys and input positions. Two items with equal keys that changed places would
      // pass a check of the keys alone but fail here, which is what proves the sort stable.
      EXPECT_EQ(items, want);
    }
  }
}

// A connection with the module loaded, checked once it is closed. Every
// script without standard input runs twice: on it, single-threaded, and on a
// second connection whose session has four workers taking chunks of two
// rows, so that each statement's output is also checked to be the same on
// the pool.
class SqlRun : public test_support::IcuTest<> {
 protected:
  // The order matters: the session works on the pooled connection, so it goes first, then the
  // connection is closed and released, and the base class cleans up last. The connection does not
  // exist when a test never ran a script without standard input, hence the check.
  void TearDown() override {
    pooled_.reset();
    if (pooledConn_) pooledConn_->close();
    pooledConn_.reset();
    IcuTest::TearDown();
  }

  // Runs a script; gives what it printed, rows then "Error: " lines.
  std::string run(const std::string &sql, FILE *stdin_source = nullptr,
                  const FormatOptions &format = FormatOptions()) {
    // Each call opens a new session on the fixture's connection. What a script loads into the
    // connection, such as a collation, is still there for the next call, while what the session
    // itself keeps starts afresh. Without a stdin source, FROM stdin answers with an error.
    Session session(conn_, stdin_source);
    std::string text = capture(session, sql, format, &failed_);
    // A stream can be read just once, so a script with standard input cannot be repeated on the
    // second connection. All other scripts run there too, which also keeps both connections alike:
    // a collation loaded through run() is loaded on each.
    if (stdin_source == nullptr) {
      int failed = 0;
      // The expected value is what the main session printed. A difference between one thread and
      // the pool therefore fails here, with the SQL in the message, even if the test compares
      // nothing itself.
      EXPECT_EQ(capture(pooled(), sql, format, &failed), text) << "on 4 threads: " << sql;
      EXPECT_EQ(failed, failed_) << "on 4 threads: " << sql;
    }
    return text;
  }

  static std::string capture(Session &session, const std::string &sql, const FormatOptions &format,
                             int *failed) {
    // open_memstream stores the buffer's address and length into these variables when the stream
    // is flushed or closed. They must not be read before the fclose calls below, and the buffers
    // then belong to the caller, who frees them.
    char *out_buf = nullptr, *err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE *out = open_memstream(&out_buf, &out_len);
    FILE *err = open_memstream(&err_buf, &err_len);
    *failed = session.run_script(sql, format, out, err);
    std::fclose(out);
    std::fclose(err);
    // Rows and messages are collected apart and joined here, so the errors of a script stand
    // behind the rows of all its statements. The explicit lengths keep NUL bytes in the output,
    // which the test of mixed.txt depends on.
    std::string text = std::string(out_buf, out_len) + std::string(err_buf, err_len);
    std::free(out_buf);
    std::free(err_buf);
    return text;
  }

  Session &pooled() {
    // Built on first use and then kept until TearDown, so within a test the pooled session sees
    // one script after another, unlike the main session, which is new for each call. The workers
    // load the module themselves, from the path given to use_threads.
    if (!pooled_) {
      pooledConn_ = std::make_unique<Connection>();
      EXPECT_TRUE(test_support::load_icu(*pooledConn_));
      pooled_ = std::make_unique<Session>(*pooledConn_, nullptr);
      std::string error;
      EXPECT_TRUE(pooled_->use_threads(4, TABULON3_ICU_BUILD_MODULE, &error)) << error;
      // Chunks of two rows make even the fixture files of about ten lines span several chunks, so
      // that partial results have to be joined and put back in input order.
      pooled_->set_chunk_rows(2);
      pooled_->set_sort_run_rows(4);  // many runs to merge
    }
    return *pooled_;
  }

  // The number of failed statements in the latest run() on the main session. Tests read it right
  // after the call, since the next call overwrites it.
  int failed_ = 0;
  // Declared before the session so that, if the members are destroyed without TearDown, the
  // session still goes before the connection it refers to.
  std::unique_ptr<Connection> pooledConn_;
  std::unique_ptr<Session> pooled_;
};

// Unlike ParseRow this holds strings, because many statements and messages are put together from
// fixture paths at run time.
struct RunRow {
  const char *name;
  std::string sql;
  std::string want;
};

TEST_F(SqlRun, FunctionsAndOperators) {
  // NULL prints as nothing, so empty places between separators matter. The row on three-valued
  // logic reads: NULL = 1 is NULL, NULL AND 0 is 0, NULL AND 1 is NULL, NULL OR 1 is 1, NULL OR 0
  // and NOT NULL are NULL, then 0 and 1. REGEXP has to match the whole text: 'abc' matches '.*b.*'
  // but not 'b'.
  const RunRow rows[] = {
      {"literals", "SELECT 1, -2, 'it''s', NULL, X'C3A4', X''", "1|-2|it's||\xC3\xA4|\n"},
      {"case mapping", "SELECT upper('straße'), lower('ÀÉÎ'), upper('i', 'tr'), upper(NULL)",
       "STRASSE|àéî|İ|\n"},
      {"nested calls", "SELECT lower(upper('straße'))", "strasse\n"},
      {"like function", "SELECT like('är%', 'ÄRGER'), like('a', NULL)", "1|\n"},
      {"LIKE operator", "SELECT 'ÄRGER' LIKE 'är%', 'abc' LIKE 'a_c', 'abc' LIKE 'b%'", "1|1|0\n"},
      {"LIKE ESCAPE", "SELECT 'a%c' LIKE 'a!%c' ESCAPE '!', 'abc' LIKE 'a!%c' ESCAPE '!'", "1|0\n"},
      {"NOT LIKE", "SELECT 'abc' NOT LIKE 'b%', 'abc' NOT LIKE 'A%'", "1|0\n"},
      {"regexp function", "SELECT regexp('\\p{L}+', 'Ωμέγα'), regexp('b', 'abc')", "1|0\n"},
      {"REGEXP operator", "SELECT 'abc' REGEXP '.*b.*', 'abc' REGEXP 'b', 'abc' NOT REGEXP 'b'",
       "1|0|1\n"},
      {"comparisons", "SELECT 1 < 2, 2 <= 2, 3 > 4, 4 >= 4, 'a' = 'a', 'a' <> 'b', 'a' != 'a'",
       "1|1|0|1|1|1|0\n"},
      // Without a collation texts compare as bytes: 'Z' (0x5A) before 'a',
      // 'ä' (0xC3 0xA4) after 'z'.
      {"bytes order", "SELECT 'Z' < 'a', 'ä' > 'z', 'ab' > 'a', X'FF' > 'z'", "1|1|1|1\n"},
      {"integers and texts", "SELECT 10 > 9, '10' > '9', 1 < 'a', 1 = '1'", "1|0|1|0\n"},
      {"three-valued logic",
       "SELECT NULL = 1, NULL AND 0, NULL AND 1, NULL OR 1, NULL OR 0, NOT NULL, 0 OR 0, 1 AND 1",
       "|0||1|||0|1\n"},
      {"IS NULL", "SELECT NULL IS NULL, 1 IS NULL, upper(NULL) IS NOT NULL, '' IS NOT NULL",
       "1|0|0|1\n"},
      {"truth of texts", "SELECT 1 WHERE '2abc'; SELECT 2 WHERE 'abc'; SELECT 3 WHERE ' -7'",
       "1\n3\n"},
      {"truth of texts that hold fractions",
       "SELECT '0.5' AND 1, '0.0' OR 0, ' -.5x' AND 1, '1e-3' AND 1, '0e5' OR 0, '1e-400' OR 0, '1e400' AND 1, "
       "'.' OR 0, CASE WHEN '0.25' THEN 'yes' END; SELECT 1 WHERE '0.5'",
       "1|0|1|1|0|0|1|0|yes\n1\n"},
      {"WHERE NULL filters out", "SELECT 1 WHERE NULL; SELECT 2 WHERE NOT NULL", ""},
      {"BINARY collation", "SELECT 'a' < 'B' COLLATE binary", "0\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    // The count is checked as well as the text, since a statement that fails while printing
    // nothing to the rows would otherwise show up as a text difference alone.
    EXPECT_EQ(failed_, 0);
  }
}

TEST_F(SqlRun, Collations) {
  const RunRow rows[] = {
      {"german", "SELECT icu_load_collation('de_DE', 'de'); SELECT 'ä' < 'b' COLLATE de, 'ä' < 'b'",
       "\n1|0\n"},
      {"either side", "SELECT 'b' COLLATE de > 'ä', 'b' > 'ä' COLLATE de", "1|1\n"},
      {"strength", "SELECT icu_load_collation('en', 'ci', 'PRIMARY'); SELECT 'a' = 'Á' COLLATE ci",
       "\n1\n"},
  };
  // Both calls return NULL, so this statement prints one line holding just the separator. The
  // loops below expect that "|\n" in front of each answer.
  const std::string load = "SELECT icu_load_collation('de_DE', 'de'), icu_load_collation('en', 'ci', 'PRIMARY'); ";
  // A COLLATE on any operand orders the whole comparison.
  const RunRow operands[] = {
      {"every comparison", "SELECT 'ä' <= 'b' COLLATE de, 'ä' >= 'b' COLLATE de, 'a' <> 'A' COLLATE ci, 'a' COLLATE ci < 'B'",
       "1|0|0|1\n"},
      {"BETWEEN, on any of its three",
       "SELECT 'ä' BETWEEN 'a' AND 'b' COLLATE de, 'ä' BETWEEN 'a' COLLATE de AND 'b', 'ä' COLLATE de BETWEEN 'a' AND 'b', "
       "'ä' BETWEEN 'a' AND 'b', 'ä' NOT BETWEEN 'a' AND 'b' COLLATE de",
       "1|1|1|0|0\n"},
      {"IN, on the left or any item",
       "SELECT 'A' IN ('x', 'a' COLLATE ci), 'A' COLLATE ci IN ('x', 'a'), 'A' IN ('x', 'a'), 'A' NOT IN ('a' COLLATE ci)",
       "1|1|0|0\n"},
      {"the same name twice", "SELECT 'a' COLLATE ci = 'A' COLLATE CI, 'ä' COLLATE de BETWEEN 'a' COLLATE de AND 'b'", "1|1\n"},
      {"over a source's rows", "SELECT line FROM lines('" + kData + "/words.txt') WHERE line BETWEEN 'a' AND 'b' COLLATE de",
       "Äpfel\nApfel\n"},
      {"sorting and grouping keep their own",
       "SELECT line COLLATE ci FROM lines('" + kData + "/words.txt') WHERE line < 'N' COLLATE de "
       "GROUP BY line COLLATE de ORDER BY line COLLATE de DESC",
       "Müller\nMueller\nÄpfel\nApfel\n"},
  };
  for (const RunRow &row : operands) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(load + row.sql), "|\n" + row.want);
    EXPECT_EQ(failed_, 0);
  }
  // The message names the two collations in the order in which the operands carry them. The row
  // with ci on the first item and de on the second therefore expects the names the other way
  // round.
  const std::string mismatch = "Error: collation mismatch between explicit collations \"de\" and \"ci\"\n";
  const RunRow clashes[] = {
      {"comparison", "SELECT 'a' COLLATE de = 'b' COLLATE ci", mismatch},
      {"BETWEEN", "SELECT 1 FROM lines('" + kData + "/words.txt') WHERE line BETWEEN 'a' COLLATE de AND 'b' COLLATE ci",
       mismatch},
      {"IN", "SELECT 'a' COLLATE de NOT IN ('b', 'c' COLLATE ci)", mismatch},
      {"IN items", "SELECT 'a' IN ('b' COLLATE ci, 'c' COLLATE de)",
       "Error: collation mismatch between explicit collations \"ci\" and \"de\"\n"},
  };
  for (const RunRow &row : clashes) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(load + row.sql), "|\n" + row.want);
    // The loading statement in front succeeds, so one failure is exactly the clash.
    EXPECT_EQ(failed_, 1);
  }
  // These rows run without the common prefix. The second one uses de without loading it and works
  // because the collation belongs to the connection, where an earlier script put it.
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
}

TEST_F(SqlRun, Errors) {
  const RunRow rows[] = {
      {"unknown function", "SELECT nosuch(1)", "Error: no such function: nosuch\n"},
      {"wrong argument count", "SELECT lower()",
       "Error: wrong number of arguments to function lower(): 0 given, it takes 1 or 2\n"},
      {"wrong argument count of an operator", "SELECT regexp('a')",
       "Error: wrong number of arguments to function regexp(): 1 given, it takes 2\n"},
      {"module error", "SELECT regexp('a(', 'a')",
       "Error: ICU error: uregex_open(): U_REGEX_MISMATCHED_PAREN\n"},
      {"module error through LIKE", "SELECT 'a' LIKE 'a' ESCAPE 'xy'",
       "Error: ESCAPE expression must be a single character\n"},
      {"unknown collation", "SELECT 1 COLLATE nope", "Error: no such collation sequence: nope\n"},
      {"unknown sort collation", "SELECT 1 ORDER BY 1 COLLATE nope",
       "Error: no such collation sequence: nope\n"},
      {"column without a source", "SELECT line", "Error: no such column: line\n"},
      {"unknown column", "SELECT word FROM lines('" + kData + "/words.txt')", "Error: no such column: word\n"},
      {"ORDER BY out of range", "SELECT 1 ORDER BY 2",
       "Error: ORDER BY term out of range - should be between 1 and 1\n"},
      {"missing file", "SELECT line FROM lines('" + kData + "/none.txt')",
       "Error: cannot open '" + kData + "/none.txt': No such file or directory\n"},
      {"directory", "SELECT line FROM lines('" + kData + "')",
       "Error: cannot read '" + kData + "': Is a directory\n"},
      {"stdin holds the script", "SELECT line FROM stdin",
       "Error: FROM stdin: standard input holds the SQL script; give the SQL with -c or in a "
       "file\n"},
      {"parse error", "SELECT 1 +", "Error: incomplete input at line 1, column 11: expected an expression\n"},
      // The rows before the failing one are already out.
      {"error mid-stream",
       "SELECT line FROM lines('" + kData + "/words.txt') WHERE line = 'Zucker' OR regexp('(', line)",
       "Zucker\nError: ICU error: uregex_open(): U_REGEX_MISMATCHED_PAREN (line 2 of '" + kData +
           "/words.txt')\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 1);
  }
  // Every statement runs; each failure counts.
  EXPECT_EQ(run("SELECT nosuch(); SELECT 1; SELECT 2 +; SELECT 3"),
            "1\n3\nError: no such function: nosuch\nError: near \";\" at line 1, column 38: "
            "expected an expression\n");
  // run_script returns how many statements failed. Of the four in the script above, the first and
  // the third do, and the other two still print their rows.
  EXPECT_EQ(failed_, 2);
}

TEST_F(SqlRun, LinesKeepTheirBytes) {
  // a, an empty line, b with CR, c NUL d, two bytes of ill-formed UTF-8, and
  // a last line without a newline.
  const std::string path = kData + "/mixed.txt";
  // The expected text is built with an explicit length because it holds a NUL; without it the
  // string would end after the c. The 18 bytes are 2 for a, 1 for the empty line, 3 for b with CR,
  // 4 for c NUL d, 3 for the two ill-formed bytes, and 5 for last, each with its newline. The
  // printed last row gets a newline although the file has none there.
  EXPECT_EQ(run("SELECT line FROM lines('" + path + "')"),
            std::string("a\n\nb\r\nc\0d\n\xFF\xFE\nlast\n", 18));
  // A blob literal compares with a line byte for byte, so X'FFFE' finds the ill-formed line. The
  // other hit is the empty line, which is an empty text and not NULL.
  EXPECT_EQ(run("SELECT 'hit' FROM lines('" + path + "') WHERE line = X'FFFE' OR line = ''"),
            "hit\nhit\n");
  EXPECT_EQ(run("SELECT upper(line) FROM lines('" + path + "') WHERE line LIKE 'l%'"), "LAST\n");
}

TEST_F(SqlRun, OrderByAndLimit) {
  const std::string words = "lines('" + kData + "/words.txt')";
  // Ordering without COLLATE goes by bytes, which puts Zucker before zebra and both before Äpfel.
  // The row with two keys sorts by the result of LIKE first: DESC brings Mueller, the one line
  // with ue, to the front, and the German order arranges the rest.
  const RunRow rows[] = {
      {"input order", "SELECT line FROM " + words + " LIMIT 3", "Zucker\nÄpfel\nApfel\n"},
      {"LIMIT 0", "SELECT line FROM " + words + " LIMIT 0", ""},
      {"bytes", "SELECT line FROM " + words + " ORDER BY line",
       "Apfel\nMueller\nMüller\nOfen\nZucker\nzebra\nÄpfel\nÖl\n"},
      {"german", "SELECT line FROM " + words + " ORDER BY line COLLATE de",
       "Apfel\nÄpfel\nMueller\nMüller\nOfen\nÖl\nzebra\nZucker\n"},
      {"german descending, limited", "SELECT line FROM " + words + " ORDER BY line COLLATE de DESC LIMIT 3",
       "Zucker\nzebra\nÖl\n"},
      {"by alias", "SELECT upper(line) AS u FROM " + words + " ORDER BY u COLLATE de LIMIT 2",
       "APFEL\nÄPFEL\n"},
      {"by number", "SELECT 'x', line FROM " + words + " ORDER BY 2 COLLATE de LIMIT 2",
       "x|Apfel\nx|Äpfel\n"},
      // Ties on the first key keep the German order of the second.
      {"two keys", "SELECT line FROM " + words + " WHERE line REGEXP '.*[eE].*' ORDER BY line LIKE '%ue%' DESC, line COLLATE de",
       "Mueller\nApfel\nÄpfel\nMüller\nOfen\nzebra\nZucker\n"},
      {"filtered", "SELECT line FROM " + words + " WHERE line REGEXP '(?i)[äöü].*' ORDER BY line COLLATE de",
       "Äpfel\nÖl\n"},
      {"no source", "SELECT 1 ORDER BY 1 LIMIT 5", "1\n"},
  };
  // Loads de on both connections before the rows use it. It is an ASSERT because without the
  // collation most rows would fail for the same reason.
  ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'de')"), "\n");
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
}

// Sorted in runs of a few rows and merged (here on one thread with runs of
// two rows, on the pool with runs of four over chunks of two): equal keys,
// also equal under the collation only, keep their input order in either
// direction; ill-formed texts whose converted forms are equal tie as well.
TEST_F(SqlRun, OrderByKeepsTiesInInputOrderAcrossRuns) {
  // mkdtemp replaces the six X characters in place and so needs a writable array, not a pointer to
  // a literal. The directory is new for each run, which keeps parallel runs apart.
  char dir[] = "/tmp/sql_test_ties_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/ties.csv";
  // Under de1 (PRIMARY) the spellings of Müller are one key, and so are
  // those of Apfel; a\xFF and a\xFE both read as a U+FFFD.
  std::ofstream(path, std::ios::binary) << "k,n\nMüller,1\napfel,2\nMULLER,3\nÄpfel,4\nmuller,5\nApfel,6\n"
                                           "zebra,7\nMuller,8\nMüller,9\na\xFF,10\na\xFE,11\nZebra,12\n,13\n";
  const std::string from = " FROM csv('" + path + "')";
  // The expected numbers are the n column, that is, the input position of each row. Ascending
  // under de1 the row without a key comes first as NULL, then 2, 4, 6 for the spellings of Apfel,
  // 10 and 11, then 1, 3, 5, 8, 9 for Müller, and 7, 12 for zebra. Descending reverses the groups
  // but not the numbers inside them.
  const RunRow rows[] = {
      {"ascending", "SELECT n" + from + " ORDER BY k COLLATE de1", "13\n2\n4\n6\n10\n11\n1\n3\n5\n8\n9\n7\n12\n"},
      {"descending", "SELECT n" + from + " ORDER BY k COLLATE de1 DESC", "7\n12\n1\n3\n5\n8\n9\n10\n11\n2\n4\n6\n13\n"},
      {"bytes", "SELECT n" + from + " ORDER BY k", "13\n6\n3\n8\n1\n9\n12\n2\n11\n10\n5\n7\n4\n"},
      {"a first key of NULLs, integers and texts",
       "SELECT n" + from + " ORDER BY CASE WHEN CAST(n AS INTEGER) % 4 = 0 THEN NULL WHEN CAST(n AS INTEGER) % 4 = 1 "
       "THEN CAST(n AS INTEGER) ELSE k END COLLATE de1",
       "4\n8\n12\n1\n5\n9\n13\n2\n6\n10\n11\n3\n7\n"},
      {"mixed first key, collated second key descending",
       "SELECT n" + from + " ORDER BY CASE WHEN CAST(n AS INTEGER) % 3 = 0 THEN NULL WHEN CAST(n AS INTEGER) % 3 = 1 "
       "THEN 7 ELSE 'x' END, k COLLATE de1 DESC",
       "12\n3\n9\n6\n7\n1\n10\n4\n13\n5\n8\n11\n2\n"},
      {"OFFSET and LIMIT", "SELECT n" + from + " ORDER BY k COLLATE de1 LIMIT 4 OFFSET 3", "6\n10\n11\n1\n"},
      {"LIMIT past the rows", "SELECT n" + from + " ORDER BY k COLLATE de1 DESC LIMIT 20 OFFSET 11", "6\n13\n"},
      // Loaded again under its name: the next statement sorts by the new one.
      {"reloaded as TERTIARY",
       "SELECT icu_load_collation('de_DE', 'de1', 'TERTIARY'); SELECT n" + from + " ORDER BY k COLLATE de1",
       "\n13\n2\n6\n4\n10\n11\n5\n8\n3\n1\n9\n7\n12\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    // Loaded before each statement because the last row replaces de1 by a TERTIARY version, and
    // every statement here runs more than once on the same connection. The load prints one empty
    // line, which is the "\n" in front of the expected rows.
    const std::string setup = "SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY');";
    EXPECT_EQ(run(setup + row.sql), "\n" + row.want);
    EXPECT_EQ(failed_, 0);
    Session smallRuns(conn_, nullptr);
    // Thirteen rows in runs of two make seven runs, the last with a single row, so the merge has
    // to break ties between runs as well as inside them.
    smallRuns.set_sort_run_rows(2);
    int failed = 0;
    EXPECT_EQ(capture(smallRuns, setup + row.sql, FormatOptions(), &failed), "\n" + row.want);
    EXPECT_EQ(failed, 0);
  }
  // The file goes first because rmdir removes a directory only when it is empty.
  std::remove(path.c_str());
  rmdir(dir);
}

// Many runs against one: the same order for a few thousand rows with many
// repeats and collation-equal spellings, whatever the run size.
TEST_F(SqlRun, OrderByInRunsGivesTheOrderOfOneSort) {
  char dir[] = "/tmp/sql_test_runs_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/words.txt";
  {
    // Fourteen pieces, matching the modulus below. They differ by case, accent or the ß/ss
    // spelling, so under the loaded collations many lines are equal or nearly so, and the empty
    // piece makes the lines vary in length.
    const char *pieces[] = {"a", "A", "ä", "Ä", "b", "ss", "ß", "o", "ö", "Ö", "e", "é", "z", ""};
    std::ofstream out(path, std::ios::binary);
    unsigned state = 2026;
    for (int i = 0; i < 3000; ++i) {
      for (int k = 0; k < 4; ++k) {
        state = state * 1103515245u + 12345u;
        out << pieces[(state >> 16) % 14];
      }
      // Every seventh line ends in a byte that is not valid UTF-8, so ill-formed texts take part
      // in the sort and in length() too.
      out << (i % 7 == 0 ? "\xFF" : "") << "\n";
    }
  }
  const std::string from = " FROM lines('" + path + "')";
  const std::string setup = "SELECT icu_load_collation('de_DE', 'de'); SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY');";
  const char *orders[] = {"line COLLATE de", "line COLLATE de1 DESC", "length(line), line COLLATE de1",
                          "line COLLATE de1, line DESC", "line"};
  for (const char *order : orders) {
    SCOPED_TRACE(order);
    const std::string sql = setup + "SELECT line, length(line)" + from + " ORDER BY " + order;
    // The answer at the session's own run size serves as the reference for the smaller runs below,
    // and run() has by then compared it with the pool.
    const std::string want = run(sql);
    // 3000 rows and one empty line from each of the two loading statements.
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 3002);
    // With 3000 rows these sizes give 3000, 188 and 3 runs: a merge of single rows, one of many
    // short runs, and one of a few long runs.
    for (size_t runRows : {1, 16, 1000}) {
      Session session(conn_, nullptr);
      session.set_sort_run_rows(runRows);
      int failed = 0;
      EXPECT_EQ(capture(session, sql, FormatOptions(), &failed), want) << runRows << " rows a run";
      EXPECT_EQ(failed, 0);
    }
  }
  std::remove(path.c_str());
  rmdir(dir);
}

TEST_F(SqlRun, PatternCompilesOncePerStatement) {
  const std::string sql =
      "SELECT line FROM lines('" + kData + "/words.txt') WHERE line REGEXP '.*e.*'";
  EXPECT_EQ(run(sql), "Zucker\nÄpfel\nApfel\nOfen\nMüller\nMueller\nzebra\n");
  // The fixture's own connection counts how often a function stored something for a constant
  // argument. One call for a scan over all lines of the file shows that the pattern was compiled
  // once and reused for the later rows. The pooled run does not disturb the number because it has
  // its own connection.
  EXPECT_EQ(conn_.stats().set_arg_cache_calls, 1);
  // The statement is gone, and with it the cached expression.
  EXPECT_EQ(conn_.stats().live_cached_objects, 0);
  run(sql + "; " + sql);
  // The counter is never reset here, so the two statements of this script add one each to the
  // first: 1 + 2 = 3. A cache that outlived its statement would leave the number lower.
  EXPECT_EQ(conn_.stats().set_arg_cache_calls, 3);
}

TEST_F(SqlRun, FromStdin) {
  std::string input = "alpha\nBeta\ngamma";
  // fmemopen reads directly from the string's buffer, so the string has to stay alive and
  // unchanged until the stream is closed. Passing the stream also makes run() skip the second,
  // pooled run.
  FILE *in = fmemopen(input.data(), input.size(), "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(run("SELECT upper(line) FROM stdin WHERE line NOT LIKE 'b%'", in), "ALPHA\nGAMMA\n");
  // Read to its end: a second statement sees no more rows.
  EXPECT_EQ(run("SELECT line FROM stdin", in), "");
  std::fclose(in);
}

// The header shows the names the parser gave the columns: the alias one, and the expression's text
// for the other two. The separator applies to the header line and to the rows alike.
TEST_F(SqlRun, Format) {
  FormatOptions format;
  format.header = true;
  format.separator = ", ";
  format.null_text = "(null)";
  EXPECT_EQ(run("SELECT 1 AS one, NULL, upper('a')", nullptr, format),
            "one, NULL, upper('a')\n1, (null), A\n");
  // The header comes with the first row, so an empty result prints nothing.
  EXPECT_EQ(run("SELECT 1 AS one LIMIT 0", nullptr, format), "");
}

// A source as it stands in a FROM clause, not a path. Statements are built by appending it after
// "FROM ".
const std::string kWords = "lines('" + kData + "/words.txt')";
const std::string kNames = "lines('" + kData + "/names.txt')";

// Without a locale argument upper() and lower() follow ICU's default locale,
// as it is when the statement is bound.
TEST_F(SqlRun, CaseMappingFollowsTheDefaultLocale) {
  // Copied into a string because the pointer belongs to ICU and the default is about to change.
  const std::string saved = uloc_getDefault();
  const struct {
    const char *locale;
    std::string want;
  } rows[] = {
      {"tr_TR", "\xC4\xB0|\xC4\xB1|I\n"},
      {"en_US", "I|i|I\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.locale);
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault(row.locale, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(run("SELECT upper(replace(line, 'Zucker', 'i')), lower('I'), upper('i', 'en') FROM " + kWords +
                  " WHERE line = 'Zucker'"),
              row.want);
  }
  UErrorCode status = U_ZERO_ERROR;
  // The default locale belongs to the whole process, so leaving tr_TR behind would change the case
  // mapping in tests that run after this one.
  uloc_setDefault(saved.c_str(), &status);
}

TEST_F(SqlRun, Dialect) {
  // Integer division drops the fraction toward zero and the remainder follows the left sign: -7 /
  // 2 is -3 and -7 % 3 is -1. NULL leaves a result open just where it could decide it: 5 BETWEEN 1
  // AND NULL is NULL, but 0 BETWEEN 1 AND NULL is 0 because the lower bound already fails. length
  // counts characters and octet_length bytes, 6 and 7 for straße.
  const RunRow rows[] = {
      {"arithmetic", "SELECT 1 + 2 * 3, 7 / 2, -7 / 2, 7 % 3, -7 % 3, 2 - 5, '4' + 1, NULL + 1",
       "7|3|-3|1|-1|-3|5|\n"},
      {"64-bit edges", "SELECT 9223372036854775807, -9223372036854775808, -(-9223372036854775807)",
       "9223372036854775807|-9223372036854775808|9223372036854775807\n"},
      {"concatenation", "SELECT 'a' || 'b', 'x' || 1 || NULL, 1 || 2, X'FF' || 'a' = X'FF61'",
       "ab||12|1\n"},
      {"CASE", "SELECT CASE WHEN 1 = 2 THEN 'a' WHEN 2 = 2 THEN 'b' END, CASE WHEN NULL THEN 1 END, "
               "CASE WHEN 0 THEN 1 ELSE 2 END",
       "b||2\n"},
      {"IN", "SELECT 2 IN (1, 2), 3 IN (1, 2), 3 NOT IN (1, 2), 3 IN (1, NULL), NULL IN (1), 'b' IN ('a', 'b')",
       "1|0|1|||1\n"},
      {"BETWEEN", "SELECT 2 BETWEEN 1 AND 3, 4 BETWEEN 1 AND 3, 4 NOT BETWEEN 1 AND 3, "
                  "'b' BETWEEN 'a' AND 'c', NULL BETWEEN 1 AND 2, 5 BETWEEN 1 AND NULL, 0 BETWEEN 1 AND NULL",
       "1|0|1|1|||0\n"},
      {"CAST", "SELECT CAST('42' AS INTEGER), CAST(' -7x' AS INTEGER), CAST('abc' AS INTEGER), "
               "CAST(12 AS TEXT) || '!', CAST(NULL AS TEXT)",
       "42|-7|0|12!|\n"},
      {"SELECT *", "SELECT * FROM " + kWords + " LIMIT 1", "Zucker\n"},
      {"LIMIT and OFFSET", "SELECT line FROM " + kWords + " LIMIT 2 OFFSET 1", "Äpfel\nApfel\n"},
      {"OFFSET past the end", "SELECT line FROM " + kWords + " LIMIT 5 OFFSET 100", ""},
      {"sorted, then OFFSET", "SELECT line FROM " + kWords + " ORDER BY line LIMIT 5 OFFSET 6", "Äpfel\nÖl\n"},
      {"DISTINCT keeps first appearances",
       "SELECT DISTINCT line FROM " + kNames + " WHERE line LIKE 'm%'", "Müller\nMULLER\nmuller\nMueller\n"},
      {"DISTINCT over two columns",
       "SELECT DISTINCT line LIKE 'm%', line LIKE '%ll%' FROM " + kNames, "1|1\n0|0\n"},
      // The sort's order of types: NULL, then integers, then texts (here
      // descending), and ties broken by the next key.
      {"ORDER BY over mixed types", "SELECT CASE WHEN line LIKE 'm%' THEN NULL WHEN line LIKE 's%' THEN "
                                   "length(line) ELSE line END AS v FROM " + kNames + " ORDER BY v DESC",
       "Äpfel\napfel\nApfel\n7\n7\n6\n\n\n\n\n\n"},
      {"ORDER BY two keys", "SELECT line FROM " + kNames + " ORDER BY length(line), line DESC LIMIT 4",
       "Äpfel\napfel\nApfel\nmuller\n"},
      {"aliases in WHERE and ORDER BY, names in any script",
       "SELECT line AS wört FROM " + kWords + " WHERE wört LIKE 'z%' ORDER BY wört", "Zucker\nzebra\n"},
      {"a byte-order mark before the script", "\xEF\xBB\xBFSELECT 'bom'", "bom\n"},
      // The shell's own scalar functions, found like the module's.
      {"built-in scalar functions",
       "SELECT length('straße'), octet_length('straße'), substr('Straße', -3), typeof(1), abs(-5), "
       "coalesce(NULL, 'x'), instr('abc', 'c'), replace('aaa', 'a', 'b'), trim('  x ')",
       "6|7|aße|integer|5|x|3|bbb|x\n"},
      {"built-ins over rows", "SELECT line, length(line) FROM " + kWords + " WHERE length(line) = 2", "Öl|2\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
}

// DISTINCT with an ORDER BY over its own columns is grouped (on the pool by
// the workers): the same rows, sorted the same, as DISTINCT over the
// records; and, failing, nothing printed before the error.
TEST_F(SqlRun, DistinctWithOrderBy) {
  ASSERT_EQ(run("SELECT icu_load_collation('de', 'p', 'PRIMARY')"), "\n");
  // Under PRIMARY strength a group shows the text of its first row, so the three spellings of
  // Straße give Straße. In the last row the failing line is the eighth, and the seven good rows
  // before it are not printed because the sort cannot give out a row until it has seen them all.
  const RunRow rows[] = {
      {"sorted by its alias", "SELECT DISTINCT upper(line) AS u FROM " + kNames + " ORDER BY u DESC",
       "\xC3\x84PFEL\nSTRASSE\nM\xC3\x9CLLER\nMULLER\nMUELLER\nAPFEL\n"},
      {"under a collation, sorted by number", "SELECT DISTINCT line COLLATE p FROM " + kNames + " ORDER BY 1",
       "Apfel\nMueller\nMüller\nStraße\n"},
      {"with LIMIT and OFFSET",
       "SELECT DISTINCT line COLLATE p FROM " + kNames + " ORDER BY 1 DESC LIMIT 2 OFFSET 1", "Müller\nMueller\n"},
      {"NULL, integers and texts",
       "SELECT DISTINCT CASE WHEN line LIKE 'm%' THEN NULL WHEN line LIKE 's%' THEN length(line) ELSE line END "
       "AS v FROM " + kNames + " ORDER BY v",
       "\n6\n7\nApfel\napfel\nÄpfel\n"},
      {"sorted by a term not among its columns",
       "SELECT DISTINCT line FROM " + kNames + " ORDER BY length(line), line",
       "Apfel\napfel\nÄpfel\nMULLER\nMüller\nStraße\nmuller\nMueller\nSTRASSE\nstrasse\n"},
      {"a failing row", "SELECT DISTINCT line, 1 / (line <> 'Apfel') FROM " + kNames + " ORDER BY 1",
       "Error: division by zero in '/' (line 8 of '" + kData + "/names.txt')\n"},
  };
  // No count of failures is compared here since the rows mix statements that succeed with one that
  // fails. The expected text tells them apart by its Error line.
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
  }
}

// REAL: rows of prices as a CSV file gives them, texts that hold numbers,
// some integral ('1', '2.') and one equal to another of the other type.
const std::string kPrices = "csv('" + kData + "/prices.csv')";
const std::string kReals = "csv('" + kData + "/reals.csv')";

TEST_F(SqlRun, RealLiteralsAndPrinting) {
  // A REAL prints with the fewest digits that read back as the same number, and with .0 when it is
  // integral, so 1.0 cannot be taken for the integer 1. Text functions work on that printed form:
  // length(0.1 + 0.2) counts the 19 characters of 0.30000000000000004.
  const RunRow rows[] = {
      {"literals", "SELECT 1.5, 1e3, .5, 2., 1.0, -0.0, 0.0, 1.5E-1", "1.5|1000.0|0.5|2.0|1.0|-0.0|0.0|0.15\n"},
      {"shortest digits that read back", "SELECT 0.1 + 0.2, 1 / 3.0, 2 / 3.0, 100 * 1.1",
       "0.30000000000000004|0.3333333333333333|0.6666666666666666|110.00000000000001\n"},
      // Fixed form from 1e-4 up to below 1e16, exponent form outside.
      {"exponent form",
       "SELECT 1e16, 9999999999999998.0, 1e15, 0.0001, 0.00001, 1.5e16, 1e-7, 1e300, 5e-324, 1.7976931348623157e308",
       "1e+16|9999999999999998.0|1000000000000000.0|0.0001|1e-05|1.5e+16|1e-07|1e+300|5e-324|"
       "1.7976931348623157e+308\n"},
      {"typeof", "SELECT typeof(1.5), typeof(1), typeof(1e0), typeof('1.5'), typeof(avg(1))",
       "real|integer|real|text|real\n"},
      {"as a text", "SELECT 1.5 || 'x', length(0.1 + 0.2), CAST(1e20 AS TEXT), upper(2.50)", "1.5x|19|1e+20|2.5\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
}

TEST_F(SqlRun, RealArithmetic) {
  // round() has to work on the decimal digits as printed. The double nearest to 2.675 lies
  // slightly below it, so rounding the binary value would give 2.67, while the expected answer is
  // 2.68. For integers a negative count rounds to tens or hundreds, half away from zero: 1250
  // becomes 1300 and 1249 becomes 1200. The result stays an integer.
  const RunRow rows[] = {
      {"integer division stays integer", "SELECT 7 / 2, -7 / 2, 7 / 2.0, 7.0 / 2, 7 % 2.5, -7.5 % 2",
       "3|-3|3.5|3.5|2.0|-1.5\n"},
      {"a REAL operand makes a REAL", "SELECT 2 * 1.5, 1 + 1.0, 3 - 0.5, -1.5, -(-2.5), - '1.5'",
       "3.0|2.0|2.5|-1.5|2.5|-1.5\n"},
      {"texts that hold numbers", "SELECT '1.50' + 0, ' 2.5 ' * 2, '1e2' + 0, '.5' + '2.', '7' / 2",
       "1.5|5.0|100.0|2.5|3\n"},
      {"beyond the integers as a REAL", "SELECT 9223372036854775807 + 1.0, CAST(9223372036854775807 AS REAL)",
       "9.223372036854776e+18|9.223372036854776e+18\n"},
      {"CAST", "SELECT CAST('1.5abc' AS REAL), CAST('abc' AS REAL), CAST(3 AS REAL), CAST(' -1e-3x' AS REAL), "
               "CAST(2.7 AS INTEGER), CAST(-2.7 AS INTEGER), CAST(1.5 AS TEXT)",
       "1.5|0.0|3.0|-0.001|2|-2|1.5\n"},
      {"round, half away from zero as it prints",
       "SELECT round(2.5), round(-2.5), round(0.5), round(2.675, 2), round(1.005, 2), round(-1.25, 1), "
       "round(1234.5678, -2), round(9.99, 1), round(1.5, 400), round('2.5')",
       "3.0|-3.0|1.0|2.68|1.01|-1.3|1200.0|10.0|1.5|3.0\n"},
      {"round of an integer stays one", "SELECT round(5), round(5, 2), round(-7, -1), round(NULL), round(1.5, NULL)",
       "5|5|-10||\n"},
      {"round to tens and hundreds",
       "SELECT round(1234, -2), round(1250, -2), round(-1250, -2), round(1249, -2), round(1234.5, -2), "
       "round('1234', -1), round(9223372036854775807, -18), round(-9223372036854775807 - 1, -18), "
       "round(9223372036854775807, -20), round(4999999999999999999, -19)",
       "1200|1300|-1300|1200|1200.0|1230|9000000000000000000|-9000000000000000000|0|0\n"},
      {"abs", "SELECT abs(-1.5), abs(-0.0), abs(-3), abs('-2.25'), abs(NULL)", "1.5|0.0|3|2.25|\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
}

TEST_F(SqlRun, RealErrors) {
  const std::string reals = kData + "/reals.csv";
  // The limits of rounding are in here. 9223372036854775807 to tens would be 9223372036854775810,
  // beyond 64 bits, so it fails instead of turning REAL. -5000000000000000000 at -19 is exactly
  // half of ten to the 19th, rounds away from zero and does not fit, while the previous test's
  // 4999999999999999999 rounds to 0.
  const RunRow rows[] = {
      {"malformed literal", "SELECT 1e", "Error: near \"1e\" at line 1, column 8: malformed number\n"},
      {"literal beyond the doubles", "SELECT 1e400",
       "Error: near \"1e400\" at line 1, column 8: REAL literal out of range\n"},
      {"not finite", "SELECT 1e308 * 10", "Error: REAL overflow in '*'\n"},
      {"not finite below", "SELECT -1e308 - 1e308", "Error: REAL overflow in '-'\n"},
      {"division by a REAL zero", "SELECT 1 / 0.0", "Error: division by zero in '/'\n"},
      {"modulo by zero", "SELECT 1.5 % 0", "Error: division by zero in '%'\n"},
      {"integer overflow stays", "SELECT 9223372036854775807 + 1", "Error: integer overflow in '+'\n"},
      {"a text beyond the doubles", "SELECT '1e400' + 0", "Error: '+': '1e400' is out of the REAL range\n"},
      {"a text that is no number", "SELECT '1.5.5' * 2", "Error: '*': '1.5.5' is not a number\n"},
      {"CAST beyond the integers", "SELECT CAST(1e19 AS INTEGER)", "Error: CAST: 1e+19 is out of the integer range\n"},
      {"CAST beyond the doubles", "SELECT CAST('-1e400' AS REAL)", "Error: CAST: '-1e400' is out of the REAL range\n"},
      {"round beyond the doubles", "SELECT round(1.7976931348623157e308, -308)", "Error: REAL overflow in round()\n"},
      {"round beyond the integers", "SELECT round(9223372036854775807, -1)", "Error: integer overflow in round()\n"},
      {"round up to ten to the 19th", "SELECT round(-5000000000000000000, -19)",
       "Error: integer overflow in round()\n"},
      {"sum beyond the doubles", "SELECT sum(v) FROM " + kReals,
       "Error: REAL overflow in sum() (line 6 of '" + reals + "')\n"},
      {"avg beyond the doubles", "SELECT avg(v) FROM " + kReals,
       "Error: REAL overflow in avg() (line 6 of '" + reals + "')\n"},
      {"sum of a text that is no number", "SELECT sum(item) FROM " + kPrices,
       "Error: sum(): 'apple' is not a number (line 2 of '" + kData + "/prices.csv')\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    // The failures end their statement but not the session: each row gives one message and a count
    // of one, and the next row runs on the same connections.
    EXPECT_EQ(failed_, 1);
  }
}

// NULL < numbers < texts; INTEGER and REAL in one rank, compared by value,
// exactly where a double cannot hold the integer.
TEST_F(SqlRun, RealComparisonsAndOrder) {
  // 9007199254740993 is 2^53 + 1 and has no double of its own; converted, it would become
  // 9007199254740992.0 and compare as equal. The row demands an exact comparison. The same holds
  // for the largest integer, which would round up to 2^63. In the sort, 1 stands before 1.0
  // ascending and descending because they tie and keep their input order.
  const RunRow rows[] = {
      {"across the types", "SELECT 1 = 1.0, 1 < 1.5, 2 > 1.5, 1.5 = '1.5', 1.5 < 'a', NULL < 1.5, -0.0 = 0",
       "1|1|1|0|1||1\n"},
      {"integers beyond 2^53",
       "SELECT 9007199254740993 > 9007199254740992.0, 9007199254740993 = 9007199254740992.0, "
       "9223372036854775807 < 9223372036854775808.0, -9223372036854775808 = -9223372036854775808.0, "
       "-9223372036854775808 > -9223372036854777856.0",
       "1|0|1|1|1\n"},
      {"IN and BETWEEN", "SELECT 1 IN (1.0, 2), 2.5 IN (1, 2), 1.5 BETWEEN 1 AND 2, 3 BETWEEN 1.5 AND 2.5", "1|0|1|0\n"},
      {"ORDER BY by value, ties in input order", "SELECT price + 0 AS p FROM " + kPrices + " ORDER BY p",
       "-0.5\n0.1\n0.5\n1\n1.0\n1.5\n2.0\n2.25\n"},
      {"ORDER BY over NULL, numbers and texts",
       "SELECT CASE WHEN item = 'fig' THEN NULL WHEN item = 'pear' THEN item ELSE price + 0 END AS v FROM " + kPrices +
           " ORDER BY v DESC",
       "pear\n2.0\n1.5\n1\n1.0\n0.5\n0.1\n\n"},
      {"ORDER BY two keys", "SELECT qty * 1.0, item FROM " + kPrices + " ORDER BY 1, 2 DESC LIMIT 4",
       "1.0|fig\n1.0|date\n2.0|pear\n2.0|kiwi\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
}

// 1 and 1.0 are one group and one DISTINCT row, shown as the first row has it.
TEST_F(SqlRun, RealGroupsAndAggregates) {
  // The eight prices add up to 7.85, and 7.85 / 8 is 0.98125. With DISTINCT, 1 and 1.0 count once,
  // which leaves 7 values. max(qty + 0) is 10 but max(qty) is 7, since fields of the file are
  // texts and '7' is greater than '10' by bytes. A tie between 1 and 1.0 in min or max shows the
  // earlier row's form.
  const RunRow rows[] = {
      {"GROUP BY 1 and 1.0", "SELECT price + 0, count(*) FROM " + kPrices + " GROUP BY 1",
       "1.5|1\n2.25|1\n-0.5|1\n1|2\n0.1|1\n2.0|1\n0.5|1\n"},
      {"DISTINCT 1 and 1.0", "SELECT DISTINCT price + 0 FROM " + kPrices, "1.5\n2.25\n-0.5\n1\n0.1\n2.0\n0.5\n"},
      {"-0.0 and 0 are one", "SELECT DISTINCT v * 1 FROM " + kReals + " WHERE v * 1 < 1", "-0.0\n"},
      {"DISTINCT over two columns", "SELECT DISTINCT qty + 0 > 2, price * 2 FROM " + kPrices + " WHERE price + 0 >= 1",
       "1|3.0\n0|4.5\n1|2\n0|2.0\n0|4.0\n"},
      {"sum and avg of texts that hold REALs",
       "SELECT sum(price), avg(price), count(price), sum(qty), avg(qty) FROM " + kPrices, "7.85|0.98125|8|30|3.75\n"},
      {"per group", "SELECT qty + 0 > 2, sum(price), avg(price) FROM " + kPrices + " GROUP BY 1", "1|3.1|0.775\n0|4.75|1.1875\n"},
      {"sum of zeros of both types", "SELECT sum(v), avg(v), sum(v * 0) FROM " + kReals + " WHERE v + 0 < 1",
       "0.0|0.0|0.0\n"},
      {"sum of integers stays one", "SELECT sum(qty), typeof(sum(qty)), typeof(sum(qty * 1.0)) FROM " + kPrices,
       "30|integer|real\n"},
      {"DISTINCT sum and avg", "SELECT avg(DISTINCT qty), sum(DISTINCT qty), count(DISTINCT price + 0) FROM " + kPrices,
       "4.5|27|7\n"},
      {"avg over no values", "SELECT avg(price), sum(price) FROM " + kPrices + " WHERE 0", "|\n"},
      {"min and max by value", "SELECT min(price + 0), max(price + 0), min(qty * 1.0), max(qty + 0), max(qty) FROM " + kPrices,
       "-0.5|2.25|1.0|10|7\n"},  // qty itself is a text
      {"ties keep the earlier row",
       "SELECT min(price + 0) FROM " + kPrices + " WHERE price + 0 >= 1; SELECT max(price + 0) FROM " + kPrices +
           " WHERE price + 0 <= 1",
       "1\n1\n"},
      {"min and max per group", "SELECT qty + 0 > 2, min(price * 1), max(price * 1) FROM " + kPrices + " GROUP BY 1",
       "1|0.1|1.5\n0|-0.5|2.25\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
}

// A REAL prints the same in every mode, and as a JSON number.
TEST_F(SqlRun, RealInEveryOutputMode) {
  const std::string sql = "SELECT 1.5 AS a, 1e-7 AS b, -0.0 AS c, 10 AS d, 'x' AS e";
  // The same row goes through each mode listed here. CSV ends its records with CRLF, the JSON
  // modes leave numbers without quotes, and the table modes align numbers to the right and texts
  // to the left.
  const struct {
    OutputMode mode;
    std::string want;
  } modes[] = {
      {OutputMode::List, "1.5|1e-07|-0.0|10|x\n"},
      {OutputMode::Csv, "1.5,1e-07,-0.0,10,x\r\n"},
      {OutputMode::Tsv, "1.5\t1e-07\t-0.0\t10\tx\n"},
      {OutputMode::Json, "[{\"a\":1.5,\"b\":1e-07,\"c\":-0.0,\"d\":10,\"e\":\"x\"}]\n"},
      {OutputMode::Ndjson, "{\"a\":1.5,\"b\":1e-07,\"c\":-0.0,\"d\":10,\"e\":\"x\"}\n"},
      {OutputMode::Table,
       "┌─────┬───────┬──────┬────┬───┐\n│   a │     b │    c │  d │ e │\n├─────┼───────┼──────┼────┼───┤\n"
       "│ 1.5 │ 1e-07 │ -0.0 │ 10 │ x │\n└─────┴───────┴──────┴────┴───┘\n"},
      {OutputMode::Markdown, "|   a |     b |    c |   d | e   |\n| --: | ----: | ---: | --: | --- |\n"
                             "| 1.5 | 1e-07 | -0.0 |  10 | x   |\n"},
  };
  for (const auto &m : modes) {
    SCOPED_TRACE(output_mode_name(m.mode));
    // A fresh set of options for each mode, so that nothing but the mode differs from the
    // defaults.
    FormatOptions format;
    format.mode = m.mode;
    EXPECT_EQ(run(sql, nullptr, format), m.want);
  }
}

TEST_F(SqlRun, SubqueriesInFromAndWith) {
  ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')"), "\n");
  const std::string names = "lines('" + kData + "/names.txt')";
  // An entry of a WITH list sees the entries before it, not itself or later ones, and an inner
  // WITH may reuse a name for its own scope. In the failing outer row, x = 1 gives 1 / -1 = -1,
  // which is printed, and x = 2 divides by zero. A subquery has no file lines, so the message
  // counts rows of t.
  const RunRow rows[] = {
      {"how many groups", "SELECT count(*) FROM (SELECT line FROM " + names + " GROUP BY line COLLATE p)", "4\n"},
      {"columns by their names",
       "SELECT u, n FROM (SELECT upper(line) AS u, length(line) AS n FROM " + names + ") AS t WHERE n = 5 ORDER BY u",
       "APFEL|5\nAPFEL|5\n\xC3\x84PFEL|5\n"},
      {"nested", "SELECT count(*) FROM (SELECT * FROM (SELECT line FROM " + names + " WHERE line LIKE 'm%'))", "5\n"},
      {"the inner LIMIT applies first",
       "SELECT line FROM (SELECT line FROM " + names + " ORDER BY line LIMIT 2) ORDER BY line DESC", "MULLER\nApfel\n"},
      {"grouped over a subquery",
       "SELECT n, count(*) FROM (SELECT length(line) AS n FROM " + names + ") GROUP BY n ORDER BY n",
       "5|3\n6|5\n7|3\n"},
      {"without FROM inside", "SELECT x + 1 FROM (SELECT 41 AS x)", "42\n"},
      {"a WITH name read twice",
       "WITH m AS (SELECT line FROM " + names + " WHERE line LIKE 'm%') "
       "SELECT (SELECT count(*) FROM m), count(*) FROM m WHERE line = 'muller'",
       "5|2\n"},
      {"a later entry reads an earlier one",
       "WITH a AS (SELECT line FROM " + names + "), b AS (SELECT DISTINCT line COLLATE p AS line FROM a) "
       "SELECT count(*) FROM b",
       "4\n"},
      {"an inner WITH hides an outer name",
       "WITH t AS (SELECT 1 AS x) SELECT (WITH t AS (SELECT 2 AS x) SELECT x FROM t), x FROM t", "2|1\n"},
      {"no such table", "SELECT line FROM nope", "Error: no such table: nope\n"},
      {"an entry does not see itself", "WITH t AS (SELECT * FROM t) SELECT * FROM t", "Error: no such table: t\n"},
      {"nor the entries after it", "WITH a AS (SELECT * FROM b), b AS (SELECT 1) SELECT * FROM a",
       "Error: no such table: b\n"},
      {"only the inner names", "SELECT line FROM (SELECT line AS x FROM " + names + ")", "Error: no such column: line\n"},
      // A row of a table is named by its number in it.
      {"a failing outer row", "SELECT 1 / (x - 2) FROM (SELECT 1 AS x UNION ALL SELECT 2) AS t",
       "-1\nError: division by zero in '/' (line 2 of 't')\n"},
      {"a failing inner row", "SELECT count(*) FROM (SELECT 1 / (line <> 'Apfel') FROM " + names + ")",
       "Error: division by zero in '/' (line 8 of '" + kData + "/names.txt')\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    // Only the text is compared because the table holds both answers and errors. run() still
    // checks that the pool counted the same number of failures.
    EXPECT_EQ(run(row.sql), row.want);
  }
}

// Two small line files that exist as long as the object does. The left one repeats b and a and the
// right one repeats d, so duplicates can be followed through each operation. Tests take the files
// as sources through left() and right().
class SetOperationFiles {
 public:
  SetOperationFiles() {
    char dir[] = "/tmp/sql-setops-XXXXXX";
    if (mkdtemp(dir)) dir_ = dir;
    // Café precomposed on the left, decomposed on the right: equal under
    // any collation, unequal as bytes.
    std::ofstream(dir_ + "/left.txt", std::ios::binary) << "b\na\nc\na\nCaf\xC3\xA9\n\nb\nMUELLER\n";
    std::ofstream(dir_ + "/right.txt", std::ios::binary) << "c\nd\na\nCafe\xCC\x81\nd\nmueller\n";
  }
  // The files are removed by name before the directory, since rmdir does not remove one that still
  // has entries.
  ~SetOperationFiles() {
    std::remove((dir_ + "/left.txt").c_str());
    std::remove((dir_ + "/right.txt").c_str());
    rmdir(dir_.c_str());
  }
  // Gives the text lines('path') for use after FROM. The path sits between the 7 characters of
  // lines(' and the 2 of the closing quote and parenthesis, a layout the join test counts on when
  // it cuts the path out again.
  std::string left() const { return "lines('" + dir_ + "/left.txt')"; }
  std::string right() const { return "lines('" + dir_ + "/right.txt')"; }

 private:
  std::string dir_;
};

TEST_F(SqlRun, SetOperations) {
  ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')"), "\n");
  SetOperationFiles files;
  const std::string l = "SELECT line FROM " + files.left(), r = "SELECT line FROM " + files.right();
  // The same inputs with a collation on their column. A COLLATE on one side is enough to decide
  // how the whole operation compares, and the rows below put it on either side.
  const std::string lp = "SELECT line COLLATE p FROM " + files.left(), rp = "SELECT line COLLATE p FROM " + files.right();
  // Left is b, a, c, a, Café, an empty line, b, MUELLER. INTERSECT keeps the left rows whose value
  // the right also has, each once and in left order: a, c by bytes, and Café and MUELLER as well
  // under the PRIMARY collation. EXCEPT keeps the others. Messages about column counts point at
  // the operator, and where both counts are known from the select lists they come before any file
  // is opened.
  const RunRow rows[] = {
      {"UNION", l + " UNION " + r, "b\na\nc\nCaf\xC3\xA9\n\nMUELLER\nd\nCafe\xCC\x81\nmueller\n"},
      {"UNION ALL", l + " UNION ALL " + r,
       "b\na\nc\na\nCaf\xC3\xA9\n\nb\nMUELLER\nc\nd\na\nCafe\xCC\x81\nd\nmueller\n"},
      {"INTERSECT", l + " INTERSECT " + r, "a\nc\n"},
      {"EXCEPT", l + " EXCEPT " + r, "b\nCaf\xC3\xA9\n\nMUELLER\n"},
      {"INTERSECT under the left's collation", lp + " INTERSECT " + r, "a\nc\nCaf\xC3\xA9\nMUELLER\n"},
      {"EXCEPT under the right's collation", l + " EXCEPT " + rp, "b\n\n"},
      {"UNION keeps the left's first text", r + " UNION " + lp, "c\nd\na\nCafe\xCC\x81\nmueller\nb\n\n"},
      {"ORDER BY a name and LIMIT", l + " UNION " + r + " ORDER BY line DESC LIMIT 3", "mueller\nd\nc\n"},
      {"ORDER BY a position and OFFSET", l + " UNION ALL " + r + " ORDER BY 1 LIMIT 2 OFFSET 2", "Caf\xC3\xA9\nMUELLER\n"},
      {"INTERSECT binds tighter", "SELECT 1 UNION SELECT 2 INTERSECT SELECT 3", "1\n"},
      {"left to right", "SELECT 1 EXCEPT SELECT 1 UNION SELECT 1; SELECT 1 UNION SELECT 1 EXCEPT SELECT 1", "1\n"},
      {"parentheses", "(SELECT 1 UNION SELECT 2) INTERSECT SELECT 2; (SELECT 2 UNION SELECT 1) ORDER BY 1",
       "2\n1\n2\n"},
      {"NULLs are equal here", "SELECT NULL, 1 UNION SELECT NULL, 1 UNION SELECT 1, NULL", "|1\n1|\n"},
      {"an integer is no text", "SELECT 1 UNION SELECT '1'", "1\n1\n"},
      {"named after the left", "SELECT * FROM (SELECT 1 AS a UNION SELECT 2 AS b) WHERE a = 2", "2\n"},
      {"from WITH names",
       "WITH x AS (" + l + "), y AS (" + r + ") SELECT * FROM x INTERSECT SELECT * FROM y", "a\nc\n"},
      {"counted", "SELECT count(*) FROM (" + l + " UNION " + r + ")", "9\n"},
      {"a column too many", "SELECT 1 UNION SELECT 1, 2",
       "Error: near \"UNION\" at line 1, column 10: each UNION query must have the same number of columns\n"},
      {"UNION ALL says UNION", "SELECT 1, 2 UNION ALL SELECT 1",
       "Error: near \"UNION\" at line 1, column 13: each UNION query must have the same number of columns\n"},
      {"INTERSECT", "SELECT 1\nINTERSECT SELECT 1, 2",
       "Error: near \"INTERSECT\" at line 2, column 1: each INTERSECT query must have the same number of columns\n"},
      {"EXCEPT", "SELECT 1 except SELECT 1, 2",
       "Error: near \"except\" at line 1, column 10: each EXCEPT query must have the same number of columns\n"},
      // Counts known from the lists fail before an input runs; a * waits for its rows.
      {"counted before reading", "SELECT line FROM lines('/nonexistent') UNION SELECT 1, 2",
       "Error: near \"UNION\" at line 1, column 40: each UNION query must have the same number of columns\n"},
      {"counted through parentheses", "(SELECT 1 / 0) EXCEPT SELECT 1, 2",
       "Error: near \"EXCEPT\" at line 1, column 16: each EXCEPT query must have the same number of columns\n"},
      {"the inner mismatch first", "SELECT 1 UNION SELECT 1, 2 UNION SELECT 3",
       "Error: near \"UNION\" at line 1, column 10: each UNION query must have the same number of columns\n"},
      {"the outer before its inputs run",
       "SELECT 1 UNION SELECT 2 UNION SELECT line, 1 FROM lines('/nonexistent')",
       "Error: near \"UNION\" at line 1, column 25: each UNION query must have the same number of columns\n"},
      {"a * is read first", "SELECT * FROM lines('/nonexistent') UNION SELECT 1, 2",
       "Error: cannot open '/nonexistent': No such file or directory\n"},
      {"two collations", "SELECT 'a' COLLATE p UNION SELECT 'a' COLLATE binary",
       "Error: collation mismatch between explicit collations \"p\" and \"binary\"\n"},
      {"ORDER BY out of range", "SELECT 1 UNION SELECT 2 ORDER BY 2",
       "Error: ORDER BY term out of range - should be between 1 and 1\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
  }
}

// Word lists in two languages with spellings that differ in case, accents
// and normalization, in files under a directory of their own.
class CollationWordFiles {
 public:
  CollationWordFiles() {
    char dir[] = "/tmp/sql-collation-words-XXXXXX";
    // The directory name is taken over only when mkdtemp succeeded.
    if (mkdtemp(dir)) dir_ = dir;
    // Takes a line, skips every - 1 lines, and goes on until the vector holds count words or the
    // file ends, so the words are spread over the alphabet. A dictionary that is not installed
    // reads as an empty file; the lists then consist of the fixed words added below, and the test
    // still has matching pairs.
    auto words = [](const char *path, size_t every, size_t count, std::vector<std::string> *out) {
      std::ifstream in(path);
      std::string w;
      for (size_t i = 0; out->size() < count && std::getline(in, w); ++i) {
        if (i % every == 0) out->push_back(w);
      }
    };
    words("/usr/share/dict/ngerman", 97, 400, &left_);
    words("/usr/share/dict/french", 89, 400, &right_);
    words("/usr/share/dict/ngerman", 89, 100, &right_);
    // Straße is written as two adjacent literals because a hex escape takes as many hex digits as
    // follow it, and the e would be read as part of \x9F. The empty word is meant to stay: an
    // empty text is a value that can match.
    for (const char *w : {"Caf\xC3\xA9", "M\xC3\xBCller", "Stra\xC3\x9F" "e", "\xC3\x84pfel", "apfel", "", "r\xC3\xA9sum\xC3\xA9"}) {
      left_.push_back(w);
    }
    for (const char *w : {"Cafe\xCC\x81", "MULLER", "muller", "STRASSE", "strasse", "Apfel", "", "resume", "RESUME"}) {
      right_.push_back(w);
    }
    write("l.txt", left_);
    write("r.txt", right_);
  }
  ~CollationWordFiles() {
    std::remove((dir_ + "/l.txt").c_str());
    std::remove((dir_ + "/r.txt").c_str());
    rmdir(dir_.c_str());
  }
  const std::vector<std::string> &left() const { return left_; }
  const std::vector<std::string> &right() const { return right_; }
  std::string left_source() const { return "lines('" + dir_ + "/l.txt')"; }
  std::string right_source() const { return "lines('" + dir_ + "/r.txt')"; }

 private:
  // Binary mode writes the bytes as they are, one word and a newline for each line, which is what
  // lines() reads back.
  void write(const std::string &name, const std::vector<std::string> &list) const {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    for (const std::string &w : list) out << w << "\n";
  }
  std::string dir_;
  std::vector<std::string> left_, right_;
};

// ICU's own sort key of a UTF-8 text.
std::string icu_sort_key(const UCollator *coll, const std::string &s) {
  // A text needs no more UTF-16 units than it has UTF-8 bytes, so its size is enough room. The
  // extra unit leaves space for a terminator and keeps the string from being empty, since the
  // address of its first element is passed on.
  std::u16string u(s.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar *>(&u[0]), static_cast<int32_t>(u.size()), &len, s.data(),
                static_cast<int32_t>(s.size()), &st);
  std::string k(4 * len + 64, '\0');
  const int32_t n = ucol_getSortKey(coll, reinterpret_cast<const UChar *>(u.data()), len,
                                    reinterpret_cast<uint8_t *>(&k[0]), static_cast<int32_t>(k.size()));
  // ucol_getSortKey returns the length of the key including its final zero byte. That byte ends
  // each key alike, so comparing two keys as strings still compares the texts under the collation.
  k.resize(static_cast<size_t>(n));
  return k;
}

// Set operations and joins under PRIMARY and SECONDARY strength give the
// rows that ICU's own sort keys say, on one thread and on the pool: a join
// each left row in order, with its matches in right order.
TEST_F(SqlRun, SetOperationsAndJoinsAgreeWithIcuSortKeys) {
  CollationWordFiles files;
  const std::vector<std::string> &left = files.left(), &right = files.right();
  const std::string l = files.left_source(), r = files.right_source();
  // PRIMARY ignores case and accents, SECONDARY ignores case but tells accents apart, so the two
  // rounds give different groups from the same words. Each round loads the collation under the
  // same name c and replaces the one before.
  for (UColAttributeValue strength : {UCOL_PRIMARY, UCOL_SECONDARY}) {
    const std::string name = strength == UCOL_PRIMARY ? "PRIMARY" : "SECONDARY";
    SCOPED_TRACE(name);
    UErrorCode status = U_ZERO_ERROR;
    UCollator *coll = ucol_open("de_DE", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    // The strength is set on ICU's collator directly and, further down, by name through
    // icu_load_collation. The expected rows therefore come from ICU itself and not from the code
    // under test.
    ucol_setStrength(coll, strength);
    auto key = [&](const std::string &s) { return icu_sort_key(coll, s); };
    std::set<std::string> rightKeys, seen;
    for (const std::string &w : right) rightKeys.insert(key(w));
    std::string intersect, except, united;
    for (const std::string &w : left) {
      // Set operations give each value once, so a left word whose key was seen before is dropped.
      // The first spelling is the one kept, and intersect and except both follow the left order.
      if (!seen.insert(key(w)).second) continue;
      (rightKeys.count(key(w)) ? intersect : except) += w + "\n";
    }
    // A union is the left list followed by the right with one set of keys for both, so a right
    // word appears only when no left or earlier right word was equal to it.
    std::set<std::string> all;
    for (const auto *list : {&left, &right}) {
      for (const std::string &w : *list) {
        if (all.insert(key(w)).second) united += w + "\n";
      }
    }
    // Entries with equal keys stay in the order they were inserted, so equal_range yields the
    // right matches in right order. The pointers refer to the words inside files, which is not
    // changed while the map is in use.
    std::multimap<std::string, const std::string *> byKey;
    for (const std::string &w : right) byKey.emplace(key(w), &w);
    std::string inner, outer;
    size_t pairs = 0;
    for (const std::string &w : left) {
      auto [from, to] = byKey.equal_range(key(w));
      // A left row without a partner appears in the LEFT JOIN with a NULL, which prints as nothing
      // after the separator. The inner join leaves it out.
      if (from == to) outer += w + "|\n";
      for (auto it = from; it != to; ++it, ++pairs) {
        inner += w + "|" + *it->second + "\n";
        outer += w + "|" + *it->second + "\n";
      }
    }
    // From here on no key may be computed, because the lambda above uses this collator.
    ucol_close(coll);
    // Canonically equal spellings are equal at every strength.
    EXPECT_NE(intersect.find("Caf\xC3\xA9\n"), std::string::npos);
    EXPECT_GE(pairs, 3u);  // the lists share a few words and spellings
    ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'c', '" + name + "')"), "\n");
    const std::string lc = "SELECT line COLLATE c FROM " + l, rr = "SELECT line FROM " + r;
    EXPECT_EQ(run(lc + " INTERSECT " + rr), intersect);
    EXPECT_EQ(run(lc + " EXCEPT " + rr), except);
    EXPECT_EQ(run(lc + " UNION " + rr), united);
    // The collation now stands on the right input. The rows must be the same and still carry the
    // left spelling.
    EXPECT_EQ(run("SELECT line FROM " + l + " INTERSECT SELECT line COLLATE c FROM " + r), intersect);
    // The first join has its COLLATE on the right column, and the LEFT JOIN after it names the
    // right column first. Neither may change which side gives the order of the rows.
    EXPECT_EQ(run("SELECT a.line, b.line FROM " + l + " a JOIN " + r + " b ON a.line = b.line COLLATE c"), inner);
    EXPECT_EQ(run("SELECT * FROM " + l + " a LEFT JOIN " + r + " b ON b.line COLLATE c = a.line"), outer);
    EXPECT_EQ(failed_, 0);
  }
}

TEST_F(SqlRun, Joins) {
  ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')"), "\n");
  SetOperationFiles files;
  char dir[] = "/tmp/sql-joins-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ordersPath = std::string(dir) + "/orders.csv";
  // Order 6 has an empty item without quotes, which csv() reads as NULL, so it finds no partner
  // even in a join on equality. APPLE matches apple only under a collation or through upper().
  std::ofstream(ordersPath, std::ios::binary) << "order,item\n1,apple\n2,fig\n3,APPLE\n4,melon\n5,apple\n6,\n";
  const std::string l = files.left(), r = files.right();
  // Both strings carry their alias, o and p, so that a statement can use them directly after FROM
  // or JOIN and refer to o.item or p.item. The p after COLLATE is the collation and not this
  // table.
  const std::string o = "csv('" + ordersPath + "') o", p = "csv('" + kData + "/prices.csv') p";
  // Six orders and eight prices make the 48 rows of the cross join. With USING the shared column
  // appears once, so the star gives order, item, price, qty. For the join without ON, the fixed
  // text before and between the sources has 24 characters, and the end of the input is reported
  // one column after it, hence 25 plus the lengths of both sources.
  const RunRow rows[] = {
      {"inner, by bytes", "SELECT o.\"order\", p.item, p.price FROM " + o + " JOIN " + p + " ON o.item = p.item",
       "1|apple|1.50\n2|fig|-0.5\n5|apple|1.50\n"},
      {"inner, under a collation",
       "SELECT o.\"order\", p.item FROM " + o + " JOIN " + p + " ON o.item = p.item COLLATE p",
       "1|apple\n2|fig\n3|apple\n5|apple\n"},
      {"left: every left row once", "SELECT o.\"order\", p.price FROM " + o + " LEFT OUTER JOIN " + p + " ON o.item = p.item",
       "1|1.50\n2|-0.5\n3|\n4|\n5|1.50\n6|\n"},
      {"left order, then right order",
       "SELECT a.line, b.line FROM " + l + " a JOIN " + r + " b ON a.line < b.line AND b.line = 'd' LIMIT 4",
       "b|d\nb|d\na|d\na|d\n"},
      {"a collation's equal spellings", "SELECT a.line, b.line FROM " + l + " a JOIN " + r + " b ON a.line = b.line COLLATE p",
       "a|a\nc|c\na|a\nCaf\xC3\xA9|Cafe\xCC\x81\nMUELLER|mueller\n"},
      {"cross join and a comma", "SELECT count(*) FROM " + o + " CROSS JOIN " + p + "; SELECT count(*) FROM " + o + ", " + p,
       "48\n48\n"},
      {"a comma with WHERE", "SELECT o.\"order\" FROM " + o + ", " + p + " WHERE o.item = p.item AND CAST(p.qty AS INTEGER) > 2", "1\n5\n"},
      {"t.* and a column of one table only",
       "SELECT o.*, qty FROM " + o + " INNER JOIN " + p + " ON p.item = o.item AND o.\"order\" <> '1'", "2|fig|1\n5|apple|3\n"},
      {"three tables",
       "SELECT a.line, b.line, c.line FROM " + l + " a JOIN " + r + " b ON a.line = b.line JOIN " + l +
           " c ON c.line = b.line",
       "a|a|a\na|a|a\nc|c|c\na|a|a\na|a|a\n"},
      {"grouped", "SELECT b.line, count(*) FROM " + l + " a JOIN " + r +
                      " b ON a.line = b.line COLLATE p GROUP BY b.line ORDER BY 2 DESC, 1",
       "a|2\nCafe\xCC\x81|1\nc|1\nmueller|1\n"},
      {"NULL matches nothing; 1 is 1.0, not '1'",
       "SELECT * FROM (SELECT NULL AS x UNION ALL SELECT 1) a LEFT JOIN "
       "(SELECT NULL AS y UNION ALL SELECT 1.0 UNION ALL SELECT '1') b ON a.x = b.y",
       "|\n1|1.0\n"},
      {"keys that are expressions",
       "SELECT o.\"order\", p.item FROM " + o + " JOIN " + p + " ON upper(o.item) = upper(p.item) WHERE p.qty = '3'",
       "1|apple\n3|apple\n5|apple\n"},
      {"a WITH name qualifies",
       "WITH w AS (SELECT line FROM " + r + " WHERE line <> 'd') SELECT w.line, a.line FROM w JOIN " + l +
           " a ON w.line = a.line",
       "c|c\na|a\na|a\n"},
      {"a condition on the right alone", "SELECT a.line, b.line FROM " + l + " a LEFT JOIN " + r +
                                             " b ON b.line = 'zzz' WHERE a.line = 'b'",
       "b|\nb|\n"},
      {"subqueries in ON and WHERE",
       "SELECT a.line FROM " + l + " a JOIN " + r + " b ON a.line = b.line AND b.line IN (SELECT 'c'); "
       "SELECT a.line FROM " + l + " a JOIN " + r + " b ON a.line = b.line WHERE a.line IN (SELECT 'a') LIMIT 1",
       "c\na\n"},
      {"DISTINCT over a join", "SELECT DISTINCT b.line FROM " + l + " a JOIN " + r + " b ON a.line = b.line ORDER BY 1",
       "a\nc\n"},
      {"USING: the column once, its name alone the left's",
       "SELECT * FROM " + o + " JOIN " + p + " USING (item); SELECT item, p.item FROM " + o + " LEFT JOIN " + p +
           " USING (item) WHERE o.\"order\" IN ('2', '3')",
       "1|apple|1.50|3\n2|fig|-0.5|1\n5|apple|1.50|3\nfig|fig\nAPPLE|\n"},
      {"USING a name one side lacks", "SELECT 1 FROM " + o + " JOIN " + p + " USING (item, qty)",
       "Error: no such column in USING: qty (left side)\n"},
      {"ambiguous", "SELECT line FROM " + l + " a JOIN " + r + " b ON a.line = b.line",
       "Error: near \"line\" at line 1, column 8: ambiguous column name: line\n"},
      {"ambiguous in ON", "SELECT 1 FROM " + l + " a JOIN " + r + " b ON\n  line = 'a'",
       "Error: near \"line\" at line 2, column 3: ambiguous column name: line\n"},
      {"no such column of a table", "SELECT a.nope FROM " + l + " a JOIN " + r + " b ON 1",
       "Error: no such column: a.nope\n"},
      {"no such table", "SELECT z.* FROM " + l + " a JOIN " + r + " b ON 1", "Error: no such table: z\n"},
      {"an aggregate in ON", "SELECT 1 FROM " + l + " a JOIN " + r + " b ON count(*) = 1",
       "Error: aggregate functions are not allowed in JOIN ... ON\n"},
      {"a failing pair names its left row, after the pairs before it",
       "SELECT a.line FROM " + l + " a JOIN " + r + " b ON 10 / (b.line <> 'd') > 0",
       "b\nError: division by zero in '/' (line 1 of '" + std::string(files.left()).substr(7, files.left().size() - 9) + "')\n"},
      {"no ON", "SELECT 1 FROM " + l + " a JOIN " + r + " b",
       "Error: incomplete input at line 1, column " + std::to_string(25 + l.size() + r.size()) +
           ": expected ON or USING after the joined table\n"},
      {"RIGHT JOIN", "SELECT 1 FROM (SELECT 1) a RIGHT JOIN (SELECT 1) b ON 1",
       "Error: near \"RIGHT\" at line 1, column 28: RIGHT JOIN is not supported: use [INNER] JOIN, LEFT JOIN or CROSS "
       "JOIN\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
  }
  std::remove(ordersPath.c_str());
  rmdir(dir);
}

// Joins where the pool could go wrong: the workers read the left input in
// blocks (of lines, of records) and expand each chunk into joined rows, a
// left row's many matches past the chunk's end; a failing key or pair names
// the left row, after the rows before it, as on one thread.
TEST_F(SqlRun, JoinsOnThePool) {
  ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')"), "\n");
  char dir[] = "/tmp/sql-pool-joins-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string leftPath = std::string(dir) + "/left.txt", rightPath = std::string(dir) + "/right.csv",
                    csvPath = std::string(dir) + "/left.csv";
  std::ofstream(leftPath, std::ios::binary) << "k\na\nb\na\n\xC3\xA4\nc\na\nzz\na\nboom\na\nc\n";
  // Three records hold exactly a, with the ids 1, 4 and 7. A and ä, ids 3 and 5, join them under
  // the PRIMARY collation only, and x finds no left row.
  std::ofstream(rightPath, std::ios::binary) << "id,w\n1,a\n2,x\n3,A\n4,a\n5,\xC3\xA4\n6,c\n7,a\n";
  // Its last record lacks a closing quote.
  std::ofstream(csvPath, std::ios::binary) << "k,n\na,1\nb,2\na,3\nboom,4\nc,5\n\"c,6\n";
  // Both forms of the left input use the alias a and the right one uses b, so the same join
  // conditions can be written over lines and over CSV records.
  const std::string l = "lines('" + leftPath + "') a", r = "csv('" + rightPath + "') b",
                    lc = "csv('" + csvPath + "') a";
  // What one left row a produces when compared by bytes: its three matches in right order. Two
  // such rows in a row of the output are a3 + a3.
  const std::string a3 = "a|1\na|4\na|7\n";
  // A join key that fails on one left row. For other lines the comparison is 1, so 1 / 1 = 1 and
  // substr from position 1 returns the whole line, which makes this an ordinary equality join. For
  // boom the divisor is 0.
  const std::string failsAtBoom = " ON b.w = substr(a.line, 1 / (a.line <> 'boom'))";
  const RunRow rows[] = {
      {"each left row's matches in right order",
       "SELECT a.line, b.id FROM " + l + " JOIN " + r + " ON a.line = b.w",
       a3 + a3 + "\xC3\xA4|5\nc|6\n" + a3 + a3 + a3 + "c|6\n"},
      {"LEFT JOIN under a collation, cut by LIMIT inside a left row's matches",
       "SELECT a.line, b.id FROM " + l + " LEFT JOIN " + r + " ON a.line = b.w COLLATE p LIMIT 14",
       "k|\na|1\na|3\na|4\na|5\na|7\nb|\na|1\na|3\na|4\na|5\na|7\n\xC3\xA4|1\n\xC3\xA4|3\n"},
      {"grouped under a collation",
       "SELECT b.id, count(*) FROM " + l + " JOIN " + r + " ON a.line = b.w COLLATE p GROUP BY b.id ORDER BY 1",
       "1|6\n3|6\n4|6\n5|6\n6|2\n7|6\n"},
      {"a key failing on a late row, after the rows before it",
       "SELECT a.line, b.id FROM " + l + " JOIN " + r + failsAtBoom,
       a3 + a3 + "\xC3\xA4|5\nc|6\n" + a3 + a3 + "Error: division by zero in '/' (line 10 of '" + leftPath + "')\n"},
      {"the same, counted",
       "SELECT count(*) FROM " + l + " JOIN " + r + failsAtBoom,
       "Error: division by zero in '/' (line 10 of '" + leftPath + "')\n"},
      {"WHERE failing on an earlier row comes first",
       "SELECT a.line, b.id FROM " + l + " JOIN " + r + failsAtBoom + " WHERE 1 / (a.line <> 'c') = 1",
       a3 + a3 + "\xC3\xA4|5\nError: division by zero in '/' (line 6 of '" + leftPath + "')\n"},
      {"a pair failing",
       "SELECT a.line, b.id FROM " + l + " JOIN " + r + " ON a.line = b.w AND 1 / (b.id <> '6') = 1",
       a3 + a3 + "\xC3\xA4|5\nError: division by zero in '/' (line 6 of '" + leftPath + "')\n"},
      {"a key many right rows share (probed on the main connection)",
       "SELECT count(*), count(DISTINCT a.line) FROM " + l + " JOIN (SELECT x.line FROM lines('" + leftPath + "') x, lines('" +
           leftPath + "') y) b ON a.line = b.line",
       "408|7\n"},
      {"CSV records: a key failing before the record that does not parse",
       "SELECT a.n, b.id FROM " + lc + " JOIN " + r + " ON b.w = substr(a.k, 1 / (a.k <> 'boom'))",
       "1|1\n1|4\n1|7\n3|1\n3|4\n3|7\nError: division by zero in '/' (line 5 of '" + csvPath + "')\n"},
      {"CSV records: every row, then the record that does not parse",
       "SELECT a.n, b.id FROM " + lc + " JOIN " + r + " ON a.k = b.w; SELECT count(*) FROM " + lc + " JOIN " + r +
           " ON a.k = b.w",
       "1|1\n1|4\n1|7\n3|1\n3|4\n3|7\n5|6\nError: a quoted field has no closing quote (line 7 of '" + csvPath +
           "')\nError: a quoted field has no closing quote (line 7 of '" + csvPath + "')\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
  }
  // A right input large enough for its keys to be hashed on the workers
  // before the table is built, by bytes and under a collation.
  const std::string bigPath = std::string(dir) + "/big.txt", fewPath = std::string(dir) + "/few.txt";
  {
    // The inner scope closes the stream before the file is read, so its buffered rest is on disk
    // by then. With W7 at the end the right side has 40001 rows, and w7 and W7 lie far apart in
    // it.
    std::ofstream big(bigPath, std::ios::binary);
    for (int i = 0; i < 40000; ++i) big << "w" << i << "\n";
    big << "W7\n";
  }
  std::ofstream(fewPath, std::ios::binary) << "w0\nW7\nw39999\nx\nW1000\n";
  const std::string few = "lines('" + fewPath + "') a", big = "lines('" + bigPath + "') b";
  EXPECT_EQ(run("SELECT a.line, b.line FROM " + few + " JOIN " + big + " ON a.line = b.line"),
            "w0|w0\nW7|W7\nw39999|w39999\n");
  // Under the collation W7 matches both spellings and gives them in right order, w7 before W7,
  // although the exact one comes last. W1000 has just its lower-case partner, which the comparison
  // by bytes above did not find.
  EXPECT_EQ(run("SELECT a.line, b.line FROM " + few + " JOIN " + big + " ON a.line = b.line COLLATE p"),
            "w0|w0\nW7|w7\nW7|W7\nw39999|w39999\nW1000|w1000\n");
  for (const std::string &path : {leftPath, rightPath, csvPath, bigPath, fewPath}) std::remove(path.c_str());
  rmdir(dir);
}

TEST_F(SqlRun, SubqueriesInExpressions) {
  ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')"), "\n");
  const std::string names = "lines('" + kData + "/names.txt')";
  // Membership in an empty result is 0 even for NULL, because there is nothing to compare with.
  // With a NULL among the values, a match still gives 1, but no match gives NULL: 2 IN (NULL, 1)
  // is open while 1 IN (NULL, 1) is true. Of the 11 names, MULLER and STRASSE equal some
  // upper-case form, which leaves 9 for NOT IN.
  const RunRow rows[] = {
      {"a count", "SELECT (SELECT count(*) FROM " + names + ")", "11\n"},
      {"in WHERE",
       "SELECT line FROM " + names + " WHERE length(line) = (SELECT max(length(line)) FROM " + names + ")",
       "Mueller\nSTRASSE\nstrasse\n"},
      {"on every row", "SELECT line, (SELECT count(*) FROM " + names + ") FROM " + names + " LIMIT 2",
       "M\xC3\xBCller|11\nMULLER|11\n"},
      {"no row is NULL", "SELECT (SELECT line FROM " + names + " WHERE 0) IS NULL", "1\n"},
      {"in HAVING",
       "SELECT length(line) AS n, count(*) FROM " + names + " GROUP BY n HAVING count(*) > (SELECT 3) ORDER BY n",
       "6|5\n"},
      {"IN", "SELECT line FROM " + names + " WHERE line IN (SELECT upper(line) FROM " + names + ")",
       "MULLER\nSTRASSE\n"},
      {"NOT IN", "SELECT count(*) FROM " + names + " WHERE line NOT IN (SELECT upper(line) FROM " + names + ")", "9\n"},
      {"IN and NULL",
       "SELECT 1 IN (SELECT 1 WHERE 0), NULL IN (SELECT 1 WHERE 0), NULL NOT IN (SELECT 1), "
       "2 IN (SELECT NULL UNION ALL SELECT 1), 1 IN (SELECT NULL UNION ALL SELECT 1), 2 NOT IN (SELECT NULL)",
       "0|0|||1|\n"},
      {"IN tells integers from texts", "SELECT 1 IN (SELECT '1'), '1' IN (SELECT 1), 1 IN (SELECT 1)", "0|0|1\n"},
      {"IN under a collation", "SELECT line FROM " + names + " WHERE line COLLATE p IN (SELECT 'muller')",
       "M\xC3\xBCller\nMULLER\nmuller\nmuller\n"},
      {"EXISTS", "SELECT EXISTS (SELECT 1 FROM " + names + " WHERE line = 'Apfel'), NOT EXISTS (SELECT * FROM " +
                     names + " WHERE 0)",
       "1|1\n"},
      {"a scalar of two columns", "SELECT (SELECT 1, 2)",
       "Error: near \"SELECT\" at line 1, column 9: subquery must return only one column\n"},
      {"IN of two columns", "SELECT 1 IN\n (SELECT 1, 2)",
       "Error: near \"SELECT\" at line 2, column 3: subquery must return only one column\n"},
      {"a scalar of two rows", "SELECT (SELECT line FROM " + names + ")",
       "Error: near \"SELECT\" at line 1, column 9: more than one row returned by a subquery used as an expression\n"},
      {"correlated",
       "SELECT line FROM " + names + " WHERE EXISTS (SELECT 1 FROM (SELECT 1 AS x) WHERE x = line)",
       "Error: correlated subqueries are not supported: line is a column of the outer statement\n"},
      {"a failing inner row", "SELECT (SELECT count(*) FROM " + names + " WHERE 1 / (line <> 'Apfel'))",
       "Error: division by zero in '/' (line 8 of '" + kData + "/names.txt')\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
  }
}

TEST_F(SqlRun, Aggregates) {
  // names.txt has 11 lines and muller twice, hence 10 distinct values. Aggregates without GROUP BY
  // answer with one row even when no input row is left: the counts are 0 and the others NULL.
  // LIMIT 0 is the exception and prints nothing. group_concat puts a comma between values unless a
  // second argument gives another separator.
  const RunRow rows[] = {
      {"counts", "SELECT count(*), count(line), count(NULL), count(DISTINCT line) FROM " + kNames,
       "11|11|0|10\n"},
      {"min and max by bytes", "SELECT min(line), max(line) FROM " + kNames, "Apfel|Äpfel\n"},
      {"sum", "SELECT sum(2), sum(CAST('3' AS INTEGER)), sum(NULL), sum(DISTINCT 2) FROM " + kNames,
       "22|33||2\n"},
      {"sum of texts that hold integers", "SELECT sum(' 7 '), sum('-2')", "7|-2\n"},
      {"group_concat", "SELECT group_concat(line), group_concat(line, ' + ') FROM " + kNames + " WHERE line LIKE 'a%'",
       "Apfel,apfel|Apfel + apfel\n"},
      {"no rows: one group", "SELECT count(*), sum(1), min(line), group_concat(line) FROM " + kNames + " WHERE 0",
       "0|||\n"},
      {"no rows, aggregates that a pool joins: one group",
       "SELECT count(*), min(line), max(line), line FROM " + kNames + " WHERE 0", "0|||\n"},
      {"no source", "SELECT count(*), max(3), min('b')", "1|3|b\n"},
      {"GROUP BY in first-row order, HAVING",
       "SELECT line, count(*) FROM " + kNames + " GROUP BY line HAVING count(*) > 1", "muller|2\n"},
      {"GROUP BY an alias", "SELECT line LIKE 'm%' AS m, count(*) FROM " + kNames + " GROUP BY m",
       "1|5\n0|6\n"},
      {"GROUP BY a column number", "SELECT line LIKE 's%', count(*) FROM " + kNames + " GROUP BY 1",
       "0|8\n1|3\n"},
      {"ORDER BY an aggregate", "SELECT line, count(*) AS n FROM " + kNames + " GROUP BY line ORDER BY n DESC, line LIMIT 2",
       "muller|2\nApfel|1\n"},
      {"expressions over groups", "SELECT upper(line) || ':' || (count(*) * 10) FROM " + kNames +
                                      " WHERE line LIKE '%ll%' GROUP BY line",
       "MÜLLER:10\nMULLER:10\nMULLER:20\nMUELLER:10\n"},
      {"LIMIT 0 reads nothing", "SELECT count(*) FROM " + kNames + " LIMIT 0", ""},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
}

// Grouping follows the collation's equality: the strengths decide which of
// these spellings are one group. Groups come in the order of their first
// row and show that row's text.
TEST_F(SqlRun, GroupingUnderCollations) {
  // The counts of each row add up to the 11 lines. PRIMARY joins Müller, MULLER and both muller.
  // SECONDARY tells the umlaut apart but not the case, so Müller stands alone and the other three
  // form a group. TERTIARY separates case too, leaving muller as the one group of two. Mueller is
  // a different word at each strength.
  const struct {
    const char *strength;
    const char *want;
  } rows[] = {
      {"PRIMARY", "Müller|4\nMueller|1\nStraße|3\nApfel|3\n"},
      {"SECONDARY", "Müller|1\nMULLER|3\nMueller|1\nStraße|1\nSTRASSE|2\nApfel|2\nÄpfel|1\n"},
      {"TERTIARY", "Müller|1\nMULLER|1\nmuller|2\nMueller|1\nStraße|1\nSTRASSE|1\nstrasse|1\n"
                   "Apfel|1\nÄpfel|1\napfel|1\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.strength);
    // The same name is loaded with another strength in each round. The following statements must
    // use the new one on both connections.
    ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'c', '" + std::string(row.strength) + "')"), "\n");
    EXPECT_EQ(run("SELECT line, count(*) FROM " + kNames + " GROUP BY line COLLATE c"), row.want);
    // count(DISTINCT) agrees with GROUP BY.
    const std::string counted = run("SELECT count(DISTINCT line COLLATE c) FROM " + kNames);
    // Each group prints one line here, so counting newlines gives the number of groups. That
    // number must equal what count(DISTINCT) answered.
    const std::string listed = run("SELECT count(*) FROM " + kNames + " GROUP BY line COLLATE c");
    size_t lines = 0;
    for (char c : listed) lines += c == '\n';
    EXPECT_EQ(counted, std::to_string(lines) + "\n");
    EXPECT_EQ(failed_, 0);
  }
  ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')"), "\n");
  // A COLLATE on the grouped column still counts where the statement refers to that column by its
  // alias, as in ORDER BY w. Without it Straße, Müller, Mueller, Apfel would be sorted by bytes.
  const RunRow more[] = {
      {"DISTINCT", "SELECT DISTINCT line COLLATE p FROM " + kNames, "Müller\nMueller\nStraße\nApfel\n"},
      {"min, max and count(DISTINCT)",
       "SELECT count(DISTINCT line COLLATE p), min(line COLLATE p), max(line COLLATE p) FROM " + kNames,
       "4|Apfel|Straße\n"},
      {"groups sorted by the collation",
       "SELECT line FROM " + kNames + " GROUP BY line COLLATE p ORDER BY line COLLATE p",
       "Apfel\nMueller\nMüller\nStraße\n"},
      {"a grouped column keeps its COLLATE in ORDER BY",
       "SELECT line COLLATE p AS w, count(*) FROM " + kNames + " GROUP BY 1 ORDER BY w DESC",
       "Straße|3\nMüller|4\nMueller|1\nApfel|3\n"},
      // Two ways of grouping, one answer: merged afterwards, or (with
      // group_concat, whose list follows the rows) as the rows come.
      {"merged groups keep the earliest of equal values",
       "SELECT line, count(*), min(line COLLATE p), max(line COLLATE p) FROM " + kNames + " GROUP BY line COLLATE p",
       "Müller|4|Müller|Müller\nMueller|1|Mueller|Mueller\nStraße|3|Straße|Straße\nApfel|3|Apfel|Apfel\n"},
      {"grouped as the rows come",
       "SELECT line, count(*), min(line COLLATE p), group_concat(line, ' ') FROM " + kNames + " GROUP BY line COLLATE p",
       "Müller|4|Müller|Müller MULLER muller muller\nMueller|1|Mueller|Mueller\nStraße|3|Straße|Straße STRASSE strasse\n"
       "Apfel|3|Apfel|Apfel Äpfel apfel\n"},
      {"the comparison follows COLLATE", "SELECT count(*) FROM " + kNames + " WHERE line = 'MUELLER' COLLATE p",
       "1\n"},
      {"IN and BETWEEN follow COLLATE",
       "SELECT 'STRASSE' COLLATE p IN ('straße'), 'Öl' COLLATE p BETWEEN 'oa' AND 'OM'", "1|1\n"},
  };
  for (const RunRow &row : more) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
}

// Many rows: grouping that is merged afterwards stops looking keys up while
// nearly every row is new, and looks them up again once repeats come. Either
// way it answers as grouping the rows as they come does.
TEST_F(SqlRun, GroupingManyRowsUnderCollation) {
  ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')"), "\n");
  std::string distinct, repeated;
  for (int i = 0; i < 100000; ++i) {
    distinct += "wort" + std::to_string(i) + "\n";
    // Every thousandth word is followed at once by its upper-case twin. That adds 100 rows and no
    // group, so the number of groups stays 100000.
    if (i % 1000 == 0) distinct += "WORT" + std::to_string(i) + "\n";  // one group under PRIMARY
  }
  // Appends roughly the first half of the same text again. The search starts at the middle and the
  // cut is made behind the next newline, so the copy ends with a whole line and brings repeats but
  // no new word.
  repeated = distinct + distinct.substr(0, distinct.find('\n', distinct.size() / 2) + 1);
  const struct {
    const char *name;
    const std::string &input;
    size_t groups;
  } rows[] = {
      {"distinct throughout", distinct, 100000},
      {"repeats after a distinct stretch", repeated, 100000},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    auto grouped = [&](const std::string &extra) {
      // The stream is opened for reading, so nothing is written through the pointer that lost its
      // const. It is opened anew for each statement because the one before read it to its end.
      FILE *in = fmemopen(const_cast<char *>(row.input.data()), row.input.size(), "r");
      std::string out = run("SELECT line, count(*)" + extra + " FROM stdin GROUP BY line COLLATE p", in);
      std::fclose(in);
      return out;
    };
    const std::string merged = grouped("");
    // group_concat depends on the order of the rows, so this statement groups them as they come,
    // while the one above may merge groups afterwards. The other columns of both must agree.
    std::string asTheyCome = grouped(", group_concat('')");
    // Drop the empty group_concat column.
    std::string trimmed;
    for (size_t start = 0; start < asTheyCome.size();) {
      const size_t nl = asTheyCome.find('\n', start);
      const std::string line = asTheyCome.substr(start, nl - start);
      // Cuts the line at its last separator, which removes the additional column. The words
      // contain no separator, so the last one is the one in front of that column.
      trimmed += line.substr(0, line.rfind('|')) + "\n";
      start = nl + 1;
    }
    EXPECT_EQ(merged, trimmed);
    size_t lines = 0;
    for (char c : merged) lines += c == '\n';
    EXPECT_EQ(lines, row.groups);
    // wort0 and its twin WORT0 are the first two rows, so the first group counts 2. In the longer
    // input both come again and the count is 4. Twelve characters reach just into the second line
    // and also show that the groups start in input order.
    EXPECT_EQ(merged.substr(0, 12), row.input.size() > distinct.size() ? "wort0|4\nwort" : "wort0|2\nwort");
    EXPECT_EQ(failed_, 0);
  }
}

// Grouping under a loaded collation hashes ICU sort keys; DISTINCT and
// count(DISTINCT …) still find equal keys through the compare callback.
// Both must agree on every strength, over ill-formed bytes (read as U+FFFD,
// as the callback gets them), empty texts and NULL keys, and over enough
// words that the pool's two-row chunks put every kind of group across chunk
// edges.
TEST_F(SqlRun, GroupingBySortKeysAgreesWithTheCollation) {
  char dir[] = "/tmp/sql-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/keys.txt";
  std::string text = "M\xC3\xBCller\nMULLER\nmuller\nM\xFCller\n\xFF\n\xFE\n\nNULL\nMueller\n\nNULL\nmuller\n";
  std::ifstream list("/usr/share/dict/ngerman");
  std::string word;
  // Without the dictionary the loop ends at once and the generated words below still give
  // thousands of rows.
  for (int i = 0; i < 6000 && std::getline(list, word); ++i) text += word + "\n";
  // Three spellings that differ in case or by an umlaut, each with a number from 0 to 699. Over
  // 3000 rows the numbers come round more than four times, so groups gather rows from distant
  // places in the file.
  for (int i = 0; i < 3000; ++i) text += (i % 3 == 0 ? "WORT" : i % 3 == 1 ? "wort" : "W\xC3\xB6rt") + std::to_string(i % 700) + "\n";
  std::ofstream(path, std::ios::binary) << text;
  const std::string from = " FROM lines('" + path + "')";
  // nullif turns lines that read NULL into a NULL key, and COLLATE applies to the result.
  const std::string key = "nullif(line, 'NULL') COLLATE c";
  for (const char *strength : {"PRIMARY", "SECONDARY", "TERTIARY"}) {
    SCOPED_TRACE(strength);
    ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'c', '" + std::string(strength) + "')"), "\n");
    const std::string grouped = run("SELECT " + key + from + " GROUP BY 1");
    // Two independent ways to the same list: grouping by sort keys and DISTINCT through the
    // compare callback. Both give groups in the order of their first row, so the texts can be
    // compared directly.
    EXPECT_EQ(grouped, run("SELECT DISTINCT " + key + from));
    size_t groups = 0;
    for (char ch : grouped) groups += ch == '\n';
    // NULL is a group of its own but no value to count(DISTINCT …).
    EXPECT_EQ(run("SELECT count(DISTINCT " + key + ")" + from), std::to_string(groups - 1) + "\n");
    // Aggregates over the same groups, with a second key column.
    const std::string both = run("SELECT line, count(*), count(nullif(line, '')), min(line), max(line)" + from +
                                 " GROUP BY " + key + ", length(line) > 3");
    // The HAVING condition holds for every group and so filters nothing out. It brings
    // group_concat into the statement, which makes it group the rows as they come, and the result
    // must equal the one without it.
    EXPECT_EQ(both, run("SELECT line, count(*), count(nullif(line, '')), min(line), max(line)" + from +
                        " GROUP BY " + key + ", length(line) > 3 HAVING group_concat('') IS NOT NULL"));
    EXPECT_EQ(failed_, 0);
  }
  ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')"), "\n");
  const std::string firstRows = run("SELECT line, count(*)" + from + " GROUP BY line COLLATE p LIMIT 6");
  EXPECT_EQ(firstRows, "M\xC3\xBCller|4\nM\xFCller|1\n\xFF|2\n|2\nNULL|2\nMueller|1\n");
  // A capture fails only where the single-threaded run evaluates it: at a
  // group's first row in the whole input, not at a chunk's.
  EXPECT_EQ(run("SELECT line, 1 / (line <> 'muller') AS x" + from + " GROUP BY line COLLATE p LIMIT 1"),
            "M\xC3\xBCller|1\n");
  EXPECT_EQ(failed_, 0);
  EXPECT_EQ(run("SELECT line, 1 / (line <> 'Mueller') AS x" + from + " GROUP BY line COLLATE p"),
            "Error: division by zero in '/' (line 9 of '" + path + "')\n");
  EXPECT_EQ(run("SELECT line, count(*)" + from + " WHERE 1 / (line <> 'Mueller') GROUP BY line COLLATE p"),
            "Error: division by zero in '/' (line 9 of '" + path + "')\n");
  std::remove(path.c_str());
  rmdir(dir);
}

// min() and max() of a key column start as the group's first key and take
// a state only when a row brings another value: rows with the key's own
// bytes before and after other spellings, numbers equal in another form,
// and NULL keys give what every row folded one by one gives.
TEST_F(SqlRun, MinAndMaxOfTheKeyColumnSeeEverySpelling) {
  char dir[] = "/tmp/sql-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/spellings.txt";
  std::ofstream(path, std::ios::binary) << "b\nB\nb\na\nA\n\xC3\xA4\nn\nc\nn\nB\n";
  const std::string from = " FROM lines('" + path + "')";
  // Loaded in the same script, so that the session groups by sort keys.
  const std::string load = "SELECT icu_load_collation('de_DE', 'p', 'PRIMARY'); ";
  // The group of b has the rows b, B, b, B: it shows b, its first row, while min by bytes is B.
  // With COLLATE inside min() the spellings are equal and the first is kept, so the same group
  // answers b. The numbers 1 and 1.0 behave alike: equal values leave the earlier one in place.
  const struct {
    std::string sql, expected;
  } rows[] = {
      {"SELECT line, min(line), max(line), count(*)" + from + " GROUP BY line COLLATE p",
       "b|B|b|4\na|A|\xC3\xA4|3\nn|n|n|2\nc|c|c|1\n"},
      {"SELECT line, max(line), min(line)" + from + " GROUP BY line", "b|b|b\nB|B|B\na|a|a\nA|A|A\n\xC3\xA4|\xC3\xA4|\xC3\xA4\nn|n|n\nc|c|c\n"},
      {"SELECT y, min(y), max(y), count(*) FROM (SELECT nullif(line, 'n') AS y" + from + ") GROUP BY y COLLATE p",
       "b|B|b|4\na|A|\xC3\xA4|3\n|||2\nc|c|c|1\n"},
      {"SELECT x, min(x), max(x) FROM (SELECT 1 AS x UNION ALL SELECT 1.0 UNION ALL SELECT 2.0 UNION ALL SELECT 2) "
       "GROUP BY x",
       "1|1|1\n2.0|2.0|2.0\n"},
      {"SELECT line, min(line COLLATE p), max(line)" + from + " GROUP BY line COLLATE p HAVING min(line) < 'b'",
       "b|b|b\na|a|\xC3\xA4\n"},
  };
  for (const auto &row : rows) {
    // The load stands in the same script, so the session has recorded the collation itself. It
    // adds the empty line in front.
    EXPECT_EQ(run(load + row.sql), "\n" + row.expected) << row.sql;
    // And through the collation's compare callback alone.
    EXPECT_EQ(run(row.sql), row.expected) << row.sql;
  }
  EXPECT_EQ(failed_, 0);
  std::remove(path.c_str());
  rmdir(dir);
}

// One session that loaded the collation groups by sort keys on one thread:
// a long stretch of new keys (where it stops looking keys up by their
// bytes), then repeats and other spellings (where it looks them up again)
// give the counts of the rows as they are.
TEST_F(SqlRun, GroupingBySortKeysThroughStretchesOfNewKeys) {
  // Three stretches: 40000 new words, the same words again with the odd ones in capitals, and
  // every third word once more. The second brings keys that are equal under the collation but
  // differ in bytes.
  std::string input;
  for (int i = 0; i < 40000; ++i) input += "wort" + std::to_string(i) + "\n";
  for (int i = 0; i < 40000; ++i) input += (i % 2 ? "WORT" : "wort") + std::to_string(i) + "\n";
  for (int i = 0; i < 40000; i += 3) input += "wort" + std::to_string(i) + "\n";
  FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
  // Uses a session of its own instead of run(), with the stream as its standard input, so that the
  // load and the grouping happen in one session without workers.
  Session session(conn_, in);
  int failed = 0;
  const std::string out = capture(session,
                                  "SELECT icu_load_collation('de_DE', 'p', 'PRIMARY');"
                                  "SELECT line, count(*) FROM stdin GROUP BY line COLLATE p",
                                  FormatOptions(), &failed);
  std::fclose(in);
  EXPECT_EQ(failed, 0);
  std::string want = "\n";
  // Each word occurred in the first two stretches, which makes 2, and those divisible by 3 a third
  // time. The groups show the lower-case form because it came first.
  for (int i = 0; i < 40000; ++i) want += "wort" + std::to_string(i) + "|" + (i % 3 == 0 ? "3" : "2") + "\n";
  EXPECT_EQ(out, want);
}

TEST_F(SqlRun, RunTimeErrors) {
  const std::string names = kData + "/names.txt";
  const RunRow rows[] = {
      {"+ overflow", "SELECT 9223372036854775807 + 1", "Error: integer overflow in '+'\n"},
      {"- overflow", "SELECT -9223372036854775808 - 1", "Error: integer overflow in '-'\n"},
      {"* overflow", "SELECT 4611686018427387904 * 2", "Error: integer overflow in '*'\n"},
      {"/ overflow", "SELECT -9223372036854775808 / -1", "Error: integer overflow in '/'\n"},
      {"negation overflow", "SELECT -(-9223372036854775808)", "Error: integer overflow in '-'\n"},
      {"division by zero", "SELECT 1 / 0", "Error: division by zero in '/'\n"},
      {"remainder by zero", "SELECT 1 % 0", "Error: division by zero in '%'\n"},
      {"not a number", "SELECT 'abc' + 1", "Error: '+': 'abc' is not a number\n"},
      {"a text out of range", "SELECT '9223372036854775808' + 0",
       "Error: '+': '9223372036854775808' is out of the integer range\n"},
      {"a negative text out of range, blanks around", "SELECT 1 - ' -9223372036854775809 '",
       "Error: '-': ' -9223372036854775809 ' is out of the integer range\n"},
      {"too many digits before a letter", "SELECT '99999999999999999999x' * 2",
       "Error: '*': '99999999999999999999x' is not a number\n"},
      {"a sign alone", "SELECT 5 % '-'", "Error: '%': '-' is not a number\n"},
      {"sum of a text out of range", "SELECT sum('+9223372036854775808')",
       "Error: sum(): '+9223372036854775808' is out of the integer range\n"},
      {"CAST out of range", "SELECT CAST('99999999999999999999' AS INTEGER)",
       "Error: CAST: '99999999999999999999' is out of the integer range\n"},
      // A failure on a source row says where that row is.
      {"sum overflow", "SELECT sum(9223372036854775807) FROM " + kNames,
       "Error: integer overflow in sum() (line 2 of '" + names + "')\n"},
      {"sum of a word", "SELECT sum(line) FROM " + kNames,
       "Error: sum(): 'Müller' is not a number (line 1 of '" + names + "')\n"},
      {"error on a later row", "SELECT line FROM " + kNames + " WHERE 1 / (line <> 'Straße') > 0",
       "Müller\nMULLER\nmuller\nMueller\nError: division by zero in '/' (line 5 of '" + names + "')\n"},
      {"aggregate in WHERE", "SELECT 1 FROM " + kNames + " WHERE count(*) > 1",
       "Error: misuse of aggregate function count()\n"},
      {"nested aggregates", "SELECT count(max(1))", "Error: misuse of aggregate function max()\n"},
      {"DISTINCT on a scalar function", "SELECT upper(DISTINCT 'a')",
       "Error: DISTINCT is for aggregate functions only: upper()\n"},
      {"* without a source", "SELECT *", "Error: SELECT * needs a source: FROM stdin, lines(), csv() or tsv()\n"},
      {"* in a call", "SELECT upper(*)", "Error: '*' is an argument of count() only\n"},
      {"GROUP BY out of range", "SELECT 1 GROUP BY 2",
       "Error: GROUP BY term out of range - should be between 1 and 1\n"},
      {"unknown collation in GROUP BY", "SELECT 1 FROM " + kNames + " GROUP BY line COLLATE nope",
       "Error: no such collation sequence: nope\n"},
      {"option of lines()", "SELECT line FROM lines('" + names + "', header => true)",
       "Error: lines(): unknown option 'header'; the options are encoding, invalid and newline\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    // Errors known before a row is read, such as an aggregate in WHERE, come without a place,
    // whereas those raised by a row end in its line and file. Comparing the whole text keeps that
    // distinction.
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 1);
  }
}

// Standard input is one stream: a statement that stops early leaves the
// lines after it to the next, also from one script to the next, and the
// line numbers in messages go on counting.
TEST_F(SqlRun, CsvSources) {
  const std::string people = "csv('" + kData + "/people.csv')";
  // The header's fields name the columns, and without a header they are c1, c2, c3 with the first
  // record as data. An empty field is NULL by default, so count(note) is 2 of 4 records and note =
  // '' holds for none. With empty => 'text' the same fields are empty texts and both numbers
  // change.
  const RunRow rows[] = {
      // A byte-order mark, CRLF, quoted separators, doubled quotes, a quoted
      // CRLF kept as it is, empty fields, and a quote at the end of the file.
      {"fields of every kind", "SELECT * FROM " + people,
       "Müller|Berlin, Mitte|\nSay \"hi\"|Köln|two\r\nlines\n||\nZoe|Ulm|end\n"},
      {"columns by name", "SELECT note, name FROM " + people + " WHERE city LIKE 'k%'", "two\r\nlines|Say \"hi\"\n"},
      {"empty fields without quotes are NULL", "SELECT count(*), count(note), sum(note = '') FROM " + people, "4|2|0\n"},
      {"or empty texts", "SELECT count(*), count(note), sum(note = '') FROM csv('" + kData + "/people.csv', empty => 'text')",
       "4|4|2\n"},
      {"without a header", "SELECT c1, c3 FROM csv('" + kData + "/people.csv', header => false) LIMIT 1",
       "name|note\n"},
      {"another separator", "SELECT c2 FROM csv('" + kData + "/codes.txt', delim => ';', header => false) WHERE c3 = 'Ll'",
       "LATIN SMALL LETTER A WITH DIAERESIS\n"},
      {"missing fields are NULL", "SELECT a, b IS NULL FROM csv('" + kData + "/extra.csv') LIMIT 1", "1|0\n"},
      {"tsv keeps quotes", "SELECT word, n + 1 FROM tsv('" + kData + "/words.tsv')", "Straße|3\n\"quoted\"|4\n"},
      {"tsv with quoting", "SELECT word FROM tsv('" + kData + "/words.tsv', quote => '\"') LIMIT 1 OFFSET 1", "quoted\n"},
      {"grouping CSV fields", "SELECT length(city), count(*) FROM " + people + " GROUP BY 1", "13|1\n4|1\n|1\n3|1\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
  const RunRow errors[] = {
      {"more fields than the header, after the rows before it",
       "SELECT a FROM csv('" + kData + "/extra.csv')",
       "1\nError: a record of 3 fields, more than the 2 columns (line 3 of '" + kData + "/extra.csv')\n"},
      {"a bad empty option", "SELECT 1 FROM csv('" + kData + "/people.csv', empty => 'none')",
       "Error: csv(): empty takes 'null' (an empty field without quotes is NULL) or 'text'\n"},
      {"unknown option", "SELECT * FROM csv('" + kData + "/extra.csv', delimiter => ';')",
       "Error: csv(): unknown option 'delimiter'; the options are header, delim, quote, empty, encoding and invalid\n"},
      {"bad delimiter", "SELECT * FROM tsv('" + kData + "/extra.csv', delim => 'ab')",
       "Error: tsv(): delim must be one ASCII character other than CR and LF, not 'ab'\n"},
      {"header takes a boolean", "SELECT * FROM csv('" + kData + "/extra.csv', header => 'no')",
       "Error: csv(): header takes true or false\n"},
      {"missing file", "SELECT * FROM csv('" + kData + "/none.csv')",
       "Error: cannot open '" + kData + "/none.csv': No such file or directory\n"},
      {"a directory", "SELECT * FROM csv('" + kData + "')", "Error: cannot read '" + kData + "': Is a directory\n"},
  };
  for (const RunRow &row : errors) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 1);
  }
}

// A header of 200,000 columns: each column gets its name, *, --header and
// the names themselves reach every one, also where repeats, and names that
// a suffix would make, are most of them. Binding and naming stay linear in
// the columns, or this takes hours.
TEST_F(SqlRun, ManyColumnsEachByItsName) {
  // The half is used to split the columns between repeated names and names that look like the
  // suffixes made for them.
  constexpr size_t kColumns = 200000;
  constexpr size_t kHalf = kColumns / 2;
  // Describes a header by two functions of the column's index: what the file says, and the unique
  // name the source must make of it. Columns are counted from 0 here and from 1 in the generated
  // names.
  struct Shape {
    const char *name;
    std::function<std::string(size_t)> header;  // the field of column i
    std::function<std::string(size_t)> named;   // the name it gets
  };
  // A repeated name gets its column number as a suffix: the second a is a_2. Where that is taken,
  // counting goes on. In the third shape a_2 to a_100001 exist, and names clash regardless of
  // case, so column 1 becomes A_100002, which is kHalf + 1 + 1. In the last shape the first column
  // would be c1, but the last one has that name, so it becomes c1_2.
  const Shape shapes[] = {
      {"distinct names", [](size_t i) { return "n" + std::to_string(i); },
       [](size_t i) { return "n" + std::to_string(i); }},
      {"one name", [](size_t) { return std::string("a"); },
       [](size_t i) { return i == 0 ? std::string("a") : "a_" + std::to_string(i + 1); }},
      // a 100,000 times, then a_2 ... a_100001: the repeats' suffixes go past
      // them all.
      {"repeats beside the names their suffixes make",
       [](size_t i) { return i < kHalf ? std::string("A") : "a_" + std::to_string(i - kHalf + 2); },
       [](size_t i) {
         return i == 0 ? std::string("A") : i < kHalf ? "A_" + std::to_string(kHalf + i + 1) : "a_" + std::to_string(i - kHalf + 2);
       }},
      {"empty names, the first one's taken", [](size_t i) { return i + 1 == kColumns ? std::string("c1") : std::string(); },
       [](size_t i) { return i == 0 ? std::string("c1_2") : i + 1 == kColumns ? std::string("c1") : "c" + std::to_string(i + 1); }},
  };
  char dir[] = "/tmp/sql_test_wide_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/wide.csv";
  FormatOptions header;
  header.header = true;
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::string fields, record, values, names;
    // Builds the header line, the one record and the two lines expected back. Each value is its
    // column's index, so a value under the wrong name can be recognized from the output.
    for (size_t i = 0; i < kColumns; ++i) {
      fields += (i ? "," : "") + shape.header(i);
      record += (i ? "," : "") + std::to_string(i);
      values += (i ? "|" : "") + std::to_string(i);
      names += (i ? "|" : "") + shape.named(i);
    }
    std::ofstream(path, std::ios::binary) << fields << "\n" << record << "\n";
    const std::string from = " FROM csv('" + path + "')";
    EXPECT_EQ(run("SELECT *" + from, nullptr, header), names + "\n" + values + "\n");
    // The last, the first, the middle and the second column, out of order, so that each name is
    // looked up for itself and not by walking along the record.
    const size_t picks[] = {kColumns - 1, 0, kHalf, 1};
    std::string select, want;
    for (size_t i : picks) {
      select += (select.empty() ? "" : ", ") + shape.named(i);
      want += (want.empty() ? "" : "|") + std::to_string(i);
    }
    EXPECT_EQ(run("SELECT " + select + from), want + "\n");
  }
  // Rows that wide are held, sorted and told apart in blocks of fewer rows,
  // not in blocks of a row count made for narrow rows.
  const std::string from = " FROM csv('" + path + "')";
  std::string values;
  for (size_t i = 0; i < kColumns; ++i) values += (i ? "|" : "") + std::to_string(i);
  // The file still holds the last shape, whose columns answer to c2 and c3, and c1 is its last
  // column. There is a single record, so sorting, grouping or DISTINCT must return it unchanged.
  for (const char *clauses : {" ORDER BY c2", " GROUP BY c1 ORDER BY c3"}) {
    EXPECT_EQ(run("SELECT *" + from + clauses), values + "\n") << clauses;
  }
  EXPECT_EQ(run("SELECT DISTINCT *" + from), values + "\n");
  EXPECT_EQ(run("SELECT DISTINCT *" + from + " ORDER BY 2"), values + "\n");
  std::remove(path.c_str());
  rmdir(dir);
}

TEST_F(SqlRun, CsvFromStdin) {
  // The file name '-' stands for standard input. The first record's b field holds a comma inside
  // quotes, which has to come out as part of the value.
  std::string input = "a,b\n1,\"x,y\"\n2,z\n";
  FILE *in = fmemopen(input.data(), input.size(), "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(run("SELECT b, a FROM csv('-')", in), "x,y|1\nz|2\n");
  std::fclose(in);
}

// A stop asked for (Ctrl-C) ends a scan before its first chunk is taken, at
// any thread count and whatever consumes the records.
TEST_F(SqlRun, InterruptEndsTheScan) {
  char dir[] = "/tmp/sql-interrupt-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/words.txt";
  std::ofstream(path, std::ios::binary) << "b\na\nb\nc\n";
  const std::string from = " FROM lines('" + path + "')";
  // The request stays set through the whole loop: every run on either connection finds it and
  // stops. The scans do not clear it themselves.
  request_interrupt();
  for (const char *clauses : {"", " WHERE line > 'a'", " ORDER BY line", " ORDER BY line LIMIT 1"}) {
    EXPECT_EQ(run("SELECT line" + from + clauses), "Error: interrupted\n") << clauses;
    EXPECT_EQ(run("SELECT DISTINCT line" + from + clauses), "Error: interrupted\n") << clauses;
  }
  // Returns whether a stop was asked for and takes the request back. Without this the next
  // statement, and the tests after this one, would be interrupted too.
  EXPECT_TRUE(take_interrupt());
  EXPECT_EQ(run("SELECT DISTINCT line" + from + " LIMIT 2"), "b\na\n");
  std::remove(path.c_str());
  rmdir(dir);
}

// With a pool too: standard input is read on one thread, no further ahead
// than each statement uses.
TEST_F(SqlRun, StdinIsOneStream) {
  for (const size_t threads : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::string input = "1\n2\n3\n3\n0\n4\n5";
    FILE *in = fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(in, nullptr);
    {
      // One session runs all the scripts, since the position in the stream and the line count have
      // to carry over. The surrounding block ends the session before the stream is closed.
      Session session(conn_, in);
      std::string error;
      ASSERT_TRUE(session.use_threads(threads, TABULON3_ICU_BUILD_MODULE, &error)) << error;
      session.set_chunk_rows(2);
      char *buf = nullptr;
      size_t len = 0;
      // The stream is passed for rows and for errors, so the message stands between the rows in
      // the order in which they were written.
      FILE *out = open_memstream(&buf, &len);
      // A join with stdin on the left uses up the left rows its used rows
      // came from, however many pairs each gave.
      EXPECT_EQ(session.run_script("SELECT line FROM stdin LIMIT 2; SELECT 'next', s.line FROM stdin s "
                                   "JOIN (SELECT 1 UNION ALL SELECT 2) t ON 1 LIMIT 1",
                                   FormatOptions(), out, out),
                0);
      // The failing row counts as consumed. The next statement starts behind it and does not meet
      // the 0 again.
      EXPECT_EQ(session.run_script("SELECT 10 / line FROM stdin", FormatOptions(), out, out), 1);
      EXPECT_EQ(session.run_script("SELECT count(*), min(line) FROM stdin", FormatOptions(), out, out), 0);
      std::fclose(out);
      EXPECT_EQ(std::string(buf, len),
                "1\n2\nnext|3\n3\nError: division by zero in '/' (line 5 of 'stdin')\n2|4\n");
      std::free(buf);
    }
    std::fclose(in);
  }
}

// The shell's own functions, registered as native functions of the
// connection: found by name and count, handed their arguments in place and a
// COLLATE on an argument as the catalog recorded it.
namespace builtins_under_test {

// Builds the result in the call's own buffer and then declares that buffer to be the text.
// assign() comes first so that earlier contents of the buffer do not stay in front.
void twice(BuiltinCall &call) {
  call.result.buffer.assign(call.args[0].text);
  call.result.buffer.append(call.args[0].text);
  call.result.set_text_from_buffer();
}

// Integers are passed through and texts cut to one byte. For other types the function sets no
// result. It accepts more arguments than it reads, which lets the table register it with an open
// maximum.
void first(BuiltinCall &call) {
  const BuiltinArg &a = call.args[0];
  if (a.type == ValueType::Integer) {
    call.result.set_integer(a.integer);
  } else if (a.type == ValueType::Text) {
    call.result.set_text(a.text.substr(0, 1));  // a view into the argument
  }
}

// Joins name, locale and strength with colons so that a test can see what the catalog recorded.
// Without a COLLATE on the argument it returns without a result, which prints as nothing.
void collation_of(BuiltinCall &call) {
  const CollationInfo *c = call.args[0].collation;
  if (!c) return;
  call.result.buffer = c->name + ":" + c->locale + ":" + c->strength;
  call.result.set_text_from_buffer();
}

void fails(BuiltinCall &call) { call.result.set_error("it failed"); }

// The two numbers are the smallest and largest argument count, with -1 for no upper limit; the
// messages about wrong counts are made from them. The calls to register_builtins give the number
// of entries as 4, which has to change together with this table.
const BuiltinDef kTable[] = {
    {"twice", 1, 1, twice, true},
    {"first_of", 1, -1, first, true},
    {"collation_of", 1, 1, collation_of, true},
    {"fails", 0, 0, fails, true},
};

}  // namespace builtins_under_test

TEST_F(SqlRun, BuiltinsAreNativeFunctions) {
  std::string error;
  // The main connection and the pooled one each need the functions, since run() executes every
  // statement on both.
  ASSERT_TRUE(register_builtins(conn_, builtins_under_test::kTable, 4, &error)) << error;
  // The workers do not have them: statements calling them stay on the main connection.
  ASSERT_TRUE(register_builtins(pooled().connection(), builtins_under_test::kTable, 4, &error)) << error;
  // Names of functions and collations are found regardless of case: deu finds the collation loaded
  // as Deu, and the catalog gives back the name as it was loaded. The built-in binary has neither
  // locale nor strength, so its text is binary followed by two colons.
  const RunRow rows[] = {
      {"results from the buffer and as views", "SELECT twice('ab'), first_of('xyz', 2, 3), first_of(7)", "abab|x|7\n"},
      {"with the module's functions", "SELECT upper(twice('ß')), twice(lower('Ä'))", "SSSS|ää\n"},
      {"over rows", "SELECT twice(line) FROM " + kWords + " WHERE first_of(line) = 'z'", "zebrazebra\n"},
      {"a COLLATE on an argument",
       "SELECT icu_load_collation('de_DE', 'Deu', 'PRIMARY'); SELECT collation_of('x' COLLATE deu), "
       "collation_of('x' COLLATE binary), collation_of('x')",
       "\nDeu:de_DE:PRIMARY|binary::|\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
  const RunRow errors[] = {
      {"its error", "SELECT fails()", "Error: it failed\n"},
      {"argument count", "SELECT twice()", "Error: wrong number of arguments to function twice(): 0 given, it takes 1\n"},
      {"variadic minimum", "SELECT first_of()",
       "Error: wrong number of arguments to function first_of(): 0 given, it takes at least 1\n"},
  };
  for (const RunRow &row : errors) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 1);
  }
  // Outside the SQL layer a native function cannot be called as a module's.
  EXPECT_EQ(describe(conn_.call("twice", {Value::text("a")})),
            "Error 'function twice() cannot be called through a call site'");
}

TEST_F(SqlRun, CatalogRecordsLoadedCollations) {
  // Used directly instead of through run(), because the catalog belongs to the session and is
  // looked at after the script.
  Session session(conn_, nullptr);
  FILE *null = std::fopen("/dev/null", "w");
  ASSERT_NE(null, nullptr);
  session.run_script("SELECT icu_load_collation('de_DE', 'de'); SELECT icu_load_collation('xx', 'bad', 'NOPE');"
                     "SELECT icu_load_collation('sv', 'DE', 'SECONDARY')",
                     FormatOptions(), null, null);
  std::fclose(null);
  // The failed call is not there; loading a name again replaces its entry.
  ASSERT_EQ(session.catalog().history().size(), 2u);
  const CollationInfo *de = session.catalog().find("de");
  ASSERT_NE(de, nullptr);
  // The third call loaded DE with other settings. Looking up de finds that entry, so the name is
  // compared without regard to case and the latest load wins.
  EXPECT_EQ(de->locale, "sv");
  EXPECT_EQ(de->strength, "SECONDARY");
}


// DISTINCT aggregates on a pool of four workers give what one thread gives,
// at chunks of one row (every row on a chunk's edge), of 64 and of 8192
// (one chunk): sums, averages and lists over their values in input order,
// by bytes and under a PRIMARY collation, with and without a key, NULLs
// skipped, an overflow and a failing row at the row one thread names.
class DistinctOnThePool : public test_support::IcuTest<> {
 protected:
  void SetUp() override {
    IcuTest::SetUp();
    // An ASSERT that fails in the base class returns from that function only. Without this check
    // the module would be loaded although the setup had already failed.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test_support::load_icu(pooledConn_));
  }
  void TearDown() override {
    // Removes what write() created. The second connection is closed before the base class shuts
    // down what it set up.
    for (const std::string &path : paths_) std::remove(path.c_str());
    pooledConn_.close();
    IcuTest::TearDown();
  }

  std::string write(const std::string &text) {
    char path[] = "/tmp/tabulon-pdistinct-XXXXXX";
    // mkstemp creates the file and returns it open, which reserves the name. The descriptor is
    // closed at once because the stream opens the file again by its name. The stream is a
    // temporary, so the text is on disk when the statement ends.
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << text;
    paths_.push_back(path);
    return path;
  }

  static std::string capture(Session &session, const std::string &sql) {
    int failed = 0;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    // Rows and errors go into one stream, so their order is part of what is compared. A failure
    // adds a line of its own, and thus a statement that fails cannot equal one that merely prints
    // the same.
    failed = session.run_script(sql, FormatOptions(), out, out);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return failed ? text + "(failed)\n" : text;
  }

  // Each row's statement after the collation's loading: its answer on one
  // thread (row.want, unless empty), and that same answer on the pool at
  // every chunk size.
  void expect_pool_gives_one_threads(const std::vector<RunRow> &rows) {
    const std::string setup = "SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY');";
    Session single(conn_, nullptr);
    std::vector<std::string> want;
    for (const RunRow &row : rows) {
      want.push_back(capture(single, setup + row.sql));
      // An empty want means that no fixed answer is given. The single thread's output is then the
      // reference for the pool, and nothing else is checked about it.
      if (!row.want.empty()) {
        EXPECT_EQ(want.back(), "\n" + row.want) << row.name << " on one thread";
      }
    }
    for (const size_t chunk : {1, 64, 8192}) {
      // A new session for each chunk size on the same connection. The collation is loaded again
      // with each statement, so every session has it in its own catalog, which grouping by sort
      // keys needs.
      Session pooled(pooledConn_, nullptr);
      std::string error;
      ASSERT_TRUE(pooled.use_threads(4, TABULON3_ICU_BUILD_MODULE, &error)) << error;
      pooled.set_chunk_rows(chunk);
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(capture(pooled, setup + rows[i].sql), want[i])
            << rows[i].name << " on 4 threads, chunks of " << chunk << " rows";
      }
    }
  }

  Connection pooledConn_;
  std::vector<std::string> paths_;
};

TEST_F(DistinctOnThePool, SmallFileWithKnownAnswers) {
  const std::string path = write(
      "k,n,w\n"
      "a,5,Müller\n"
      "a,5,MULLER\n"
      "a,,muller\n"
      "b,7,Straße\n"
      "a,3,Mueller\n"
      "b,9223372036854775807,STRASSE\n"
      "b,7,strasse\n"
      "c,,x\n"
      "b,1,Straße\n"
      "a,05,müller\n");
  const std::string f = " FROM csv('" + path + "')";
  const std::vector<RunRow> rows = {
      // By bytes '5' and '05' are two values; under PRIMARY strength the
      // spellings of Müller are one, shown as first seen.
      {"by key", "SELECT k, sum(DISTINCT n), count(DISTINCT w COLLATE de1), group_concat(DISTINCT w COLLATE de1),"
           " group_concat(DISTINCT n, '+')" + f + " WHERE k <> 'b' GROUP BY k",
       "a|13|2|Müller,Mueller|5+3+05\nc||1|x|\n"},
      {"no key", "SELECT sum(DISTINCT n), count(DISTINCT w COLLATE de1), group_concat(DISTINCT w COLLATE de1, '/')" +
           f + " WHERE k <> 'b'",
       "13|3|Müller/Mueller/x\n"},
      {"no key, a collated count dealt out", "SELECT count(DISTINCT w COLLATE de1), count(DISTINCT w), count(*)" + f,
       "4|9|10\n"},
      {"collated key and count", "SELECT w, count(DISTINCT w COLLATE de1), count(DISTINCT w), count(*)" + f +
           " GROUP BY w COLLATE de1",
       "Müller|1|4|4\nStraße|1|3|4\nMueller|1|1|1\nx|1|1|1\n"},
      // 7 + the largest integer, at b's third row; a repeated 7 is skipped.
      {"overflow by key", "SELECT k, sum(DISTINCT n)" + f + " GROUP BY k",
       "Error: integer overflow in sum() (line 7 of '" + path + "')\n(failed)\n"},
      {"overflow, no key", "SELECT sum(DISTINCT n), count(DISTINCT w COLLATE de1)" + f,
       "Error: integer overflow in sum() (line 7 of '" + path + "')\n(failed)\n"},
      // avg's sum turns REAL instead.
      {"avg past the integer range", "SELECT k, avg(DISTINCT n)" + f + " WHERE k = 'b' GROUP BY k", ""},
      {"failing row", "SELECT k, group_concat(DISTINCT 10 / (n <> '3'))" + f + " GROUP BY k",
       "Error: division by zero in '/' (line 6 of '" + path + "')\n(failed)\n"},
      {"no rows", "SELECT sum(DISTINCT n), avg(DISTINCT n), group_concat(DISTINCT w), count(DISTINCT w COLLATE de1)" +
           f + " WHERE 0",
       "|||0\n"},
  };
  expect_pool_gives_one_threads(rows);
}

TEST_F(DistinctOnThePool, ManyChunks) {
  const char *words[] = {"Müller", "MULLER", "muller", "Mueller", "Straße", "STRASSE", "strasse",
                         "Äpfel",  "Apfel",  "apfel",  "Ofen",    "Öl",      "zebra"};
  std::string text = "id,k,n,r,w,big\n";
  std::string wordLines;
  for (int i = 0; i < 3000; ++i) {
    text += std::to_string(i) + ",k" + std::to_string(i % 7) + ",";
    // Repeated within a group, apart between groups.
    if (i % 13 != 0) text += std::to_string(i % 7 * 50 + (i * 7919) % 97 - 150);
    // REALs whose sum rounds differently in another order.
    text += "," + (i % 5 == 0 ? std::string("1e16") : std::to_string(i % 17) + ".1");
    // 7 and 13 have no common factor, so stepping by 7 visits all thirteen words before one
    // repeats. Every fifth row adds a number to its word, which brings in further distinct values.
    const std::string w = words[(i * 7) % 13] + (i % 5 == 0 ? std::to_string(i % 40) : "");
    text += "," + w;
    wordLines += w + "\n";
    // The two big values leave room for 807 more, while the others are at least 900, so adding one
    // of them to a sum that has begun overflows. Row 1500 is in group k2 and row 2000 in k5,
    // because 1500 % 7 is 2 and 2000 % 7 is 5. Leaving out k2 makes k5 the group that is named.
    text += "," + std::string(i == 1500 || i == 2000 ? "9223372036854775000" : std::to_string(i % 50 + 900)) + "\n";
  }
  const std::string path = write(text);
  const std::string f = " FROM csv('" + path + "')";
  const std::string lines = " FROM lines('" + write(wordLines) + "')";
  // Several rows fail in two places on purpose, for example in WHERE at id 2800 and by overflow at
  // 1500. One thread meets the earlier row first, and the workers, who may find the later one
  // sooner, have to report the same.
  const std::vector<RunRow> rows = {
      {"sum by key", "SELECT k, sum(DISTINCT n), count(*), sum(n)" + f + " GROUP BY k", ""},
      {"sum, no key", "SELECT sum(DISTINCT n), sum(DISTINCT r), count(DISTINCT n)" + f, ""},
      // One DISTINCT call alone, whose rows a count would deal out by value.
      {"sum of REALs, no key", "SELECT sum(DISTINCT r)" + f, ""},
      {"avg, one call, no key", "SELECT avg(DISTINCT r), count(*)" + f, ""},
      {"avg by key", "SELECT k, avg(DISTINCT n), avg(DISTINCT r)" + f + " GROUP BY k", ""},
      {"avg, no key", "SELECT avg(DISTINCT r), avg(DISTINCT n)" + f, ""},
      {"group_concat by key", "SELECT k, group_concat(DISTINCT w), group_concat(DISTINCT n, ';')" + f + " GROUP BY k",
       ""},
      {"group_concat, no key", "SELECT group_concat(DISTINCT w), group_concat(w, '')" + f + " WHERE id % 3 = 0", ""},
      {"collated by key",
       "SELECT k, count(DISTINCT w COLLATE de1), group_concat(DISTINCT w COLLATE de1), sum(DISTINCT n COLLATE de1)" +
           f + " GROUP BY k",
       ""},
      {"collated, no key", "SELECT count(DISTINCT w COLLATE de1), group_concat(DISTINCT w COLLATE de1, '-')" + f, ""},
      {"collated count dealt out", "SELECT count(DISTINCT line COLLATE de1), min(line), count(*)" + lines, ""},
      {"collated count dealt out, records", "SELECT count(DISTINCT w COLLATE de1), max(k)" + f, ""},
      {"collated count, collated key",
       "SELECT w, count(DISTINCT w COLLATE de1), count(DISTINCT n), min(n), count(*)" + f + " GROUP BY w COLLATE de1",
       ""},
      {"bytes and collation mixed, HAVING and ORDER BY",
       "SELECT k, sum(DISTINCT n), count(DISTINCT w COLLATE de1), count(DISTINCT w), max(w)" + f +
           " WHERE w <> 'Öl' GROUP BY k HAVING count(*) > 1 ORDER BY 2 DESC",
       ""},
      {"NULLs only", "SELECT k, sum(DISTINCT NULLIF(n, n)), group_concat(DISTINCT NULL)" + f + " GROUP BY k", ""},
      // Two groups overflow; the first in input order is named.
      {"overflow by key", "SELECT k, sum(DISTINCT big)" + f + " GROUP BY k", ""},
      {"overflow by key, the later group", "SELECT k, sum(DISTINCT big)" + f + " WHERE k <> 'k2' GROUP BY k", ""},
      {"overflow, no key", "SELECT sum(DISTINCT big), count(DISTINCT w COLLATE de1)" + f, ""},
      {"overflow, one call, no key", "SELECT sum(DISTINCT big)" + f, ""},
      {"failing argument by key", "SELECT k, sum(DISTINCT 1 / (id <> '2500'))" + f + " GROUP BY k", ""},
      {"failing argument, no key", "SELECT count(DISTINCT w COLLATE de1), avg(DISTINCT 1 / (id <> '2500'))" + f, ""},
      {"failing capture before a failing argument",
       "SELECT k, 1 / (id <> '3'), sum(DISTINCT 1 / (id <> '2500'))" + f + " GROUP BY k", ""},
      {"failing WHERE after an overflow", "SELECT k, sum(DISTINCT big)" + f + " WHERE 1 / (id <> '2800') GROUP BY k",
       ""},
      {"failing WHERE before an overflow", "SELECT sum(DISTINCT big)" + f + " WHERE 1 / (id <> '1000')", ""},
      {"failing collated argument dealt out", "SELECT count(DISTINCT CASE WHEN id = '2222' THEN 1 / 0 ELSE w END COLLATE de1)" + f, ""},
  };
  expect_pool_gives_one_threads(rows);
}

// Which DISTINCT aggregates the chooser puts on the pool, and how: by a
// key in byte order the rows fold in the group's partition; a collated
// count joins by sort keys anywhere, and with no key deals the rows out;
// what folds in order stays off the pool under a collated key.
TEST_F(DistinctOnThePool, Chooser) {
  Session session(conn_, nullptr);
  // Loaded through the session whose catalog is handed to the chooser below. A collation missing
  // there could not be known to have sort keys.
  ASSERT_EQ(capture(session, "SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY')"), "\n");
  // The properties of an aggregate call that the rows vary: which aggregate it is, whether it is
  // DISTINCT, and whether its argument carries the collation.
  struct Call {
    AggKind kind;
    bool distinct;
    bool collated;
  };
  enum Key { None, Bytes, Collated };
  // spread is the position of the call whose values decide which worker gets a row, and SIZE_MAX
  // means that rows are not dealt out by value. In the fourth row the collated count is the second
  // call, so the answer is 1. Adding a sum, which has to fold its rows in order, takes that away
  // and turns foldRows on.
  const struct {
    const char *name;
    std::vector<Call> calls;
    Key key;
    GroupingPath want;
    bool foldRows;
    size_t spread;
  } rows[] = {
      {"sum(DISTINCT) by bytes", {{AggKind::Sum, true, false}}, Bytes, GroupingPath::Pooled, true, SIZE_MAX},
      {"avg(DISTINCT), no key", {{AggKind::Avg, true, false}}, None, GroupingPath::Pooled, true, SIZE_MAX},
      {"group_concat(DISTINCT COLLATE) by bytes",
       {{AggKind::GroupConcat, true, true}, {AggKind::CountStar, false, false}},
       Bytes,
       GroupingPath::Pooled,
       true,
       SIZE_MAX},
      {"count(DISTINCT COLLATE), no key: dealt out",
       {{AggKind::CountStar, false, false}, {AggKind::Count, true, true}},
       None,
       GroupingPath::Pooled,
       false,
       1},
      {"count(DISTINCT COLLATE) and a sum, no key: not dealt out",
       {{AggKind::Count, true, true}, {AggKind::Sum, false, false}},
       None,
       GroupingPath::Pooled,
       true,
       SIZE_MAX},
      {"count(DISTINCT COLLATE) by a collated key", {{AggKind::Count, true, true}}, Collated, GroupingPath::Pooled,
       false, SIZE_MAX},
      {"sum(DISTINCT) by a collated key", {{AggKind::Sum, true, false}}, Collated, GroupingPath::SortKeys, false,
       SIZE_MAX},
      {"min under a collation beside a sum", {{AggKind::Min, false, true}, {AggKind::Sum, true, false}}, Bytes,
       GroupingPath::ExactBytes, false, SIZE_MAX},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Plan plan;
    // The plan is put together by hand and never executed, so a source without rows is enough.
    plan.source = std::make_unique<NoRowsSource>();
    plan.grouped = true;
    if (row.key != None) {
      // A TextOrder that is not bound compares by bytes. Binding it to de1 makes the key a
      // collated one, which is the whole difference between Bytes and Collated here.
      plan.grouping.key_orders.push_back(std::make_unique<TextOrder>());
      std::string error;
      if (row.key == Collated) {
        ASSERT_TRUE(plan.grouping.key_orders.back()->bind(conn_, "de1", &error)) << error;
      }
    }
    for (const Call &c : row.calls) {
      AggregateCall call;
      call.kind = c.kind;
      call.distinct = c.distinct;
      std::string error;
      if (c.collated) {
        ASSERT_TRUE(call.order.bind(conn_, "de1", &error)) << error;
      }
      // The calls are added in the order of the row, because spread_call refers to them by their
      // index.
      plan.grouping.aggregates.push_back(std::move(call));
    }
    ExecutionResources resources;
    resources.workers = 4;
    // The fixture's connection stands in for a worker's. That is enough for the choice, as no
    // statement is run on it.
    resources.worker = &conn_;
    resources.chunk_rows = 1024;
    resources.collations = KnownCollations{&session.catalog(), &conn_};
    // Fills plan.physical from the plan and the resources. The three fields compared next are the
    // path, whether rows are folded inside partitions, and the call used to deal them out.
    choose_physical(plan, resources);
    EXPECT_EQ(plan.physical.grouping, row.want);
    EXPECT_EQ(plan.physical.fold_rows_in_partitions, row.foldRows);
    EXPECT_EQ(plan.physical.spread_call, row.spread);
  }
}

}  // namespace
}  // namespace tabulon::sql
