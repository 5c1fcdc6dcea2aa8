// The shell's SQL front end driven directly: what the parser makes of a
// statement, where it reports a syntax error, and what statements answer on a
// connection with the module loaded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connection.h"
#include "heap.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/session.h"
#include "test_support.h"

namespace tabulon::sql {
namespace {

// Directory of the input files, from a macro that the build has to define. Paths are made by
// appending a slash and a file name.
const std::string kData = TABULON_SHELL_DATA;

// The statement in one line: result columns, then the clauses it has.
std::string show(const SelectStatement &s) {
  // Renders expressions in prefix form, so the grouping the parser chose is visible in the string:
  // 1 OR 2 AND 3 appears as (or 1 (and 2 3)).
  std::string out;
  for (size_t i = 0; i < s.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += describe(*s.columns[i].expr) + " AS [" + s.columns[i].name + "]";
  }
  // Another kind of source adds nothing to the line, and neither does a statement without FROM.
  if (s.source.kind == SourceKind::Stdin) out += " FROM stdin";
  if (s.source.kind == SourceKind::Lines) out += " FROM lines(" + s.source.path + ")";
  if (s.where) out += " WHERE " + describe(*s.where);
  for (size_t i = 0; i < s.order_by.size(); ++i) {
    out += i == 0 ? " ORDER BY " : ", ";
    // Ascending order is not marked, so "2 ASC" and a plain "2" look the same here.
    out += describe(*s.order_by[i].expr) + (s.order_by[i].descending ? " DESC" : "");
  }
  // A negative limit stands for no limit. LIMIT 0 is a real limit and is shown, while LIMIT -1
  // leaves no trace.
  if (s.limit >= 0) out += " LIMIT " + std::to_string(s.limit);
  return out;
}

struct ParseRow {
  const char *sql;
  const char *want;  // show() of the statement, or the error message
};

TEST(SqlParser, Expressions) {
  // An operator parses to the same call as the function of that name, with the pattern first:
  // 'abc' LIKE 'a%' and like('a%', 'abc') both give (like 'a%' 'abc'), and an ESCAPE character
  // becomes the third argument. NOT 1 = 2 AND 3 OR 4 groups from the inside out as the comparison,
  // NOT, AND, then OR. Without AS a column is named by its source text as written, so (2) yields
  // the value 2 under the name (2).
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
      {"SELECT line, \"line\" FROM stdin", "line AS [line], line AS [\"line\"] FROM stdin"},
  };
  for (const ParseRow &row : rows) {
    SCOPED_TRACE(row.sql);
    Parser p(row.sql);
    SelectStatement s;
    std::string error;
    // ASSERT ends the whole test at the first row that does not parse, as the statement would hold
    // nothing to show; the trace above adds the row's SQL to the message.
    ASSERT_EQ(p.next(&s, &error), Parser::Result::Statement) << error;
    EXPECT_EQ(show(s), row.want);
    // The end of the text closes a statement without a semicolon, and a further call must report
    // the end rather than the same statement again.
    EXPECT_EQ(p.next(&s, &error), Parser::Result::End);
  }
}

TEST(SqlParser, Clauses) {
  // The parser just records the path given to lines(), so the file need not exist here. The name
  // after AS may be written as a string literal or as a quoted identifier, and loses its quotes in
  // either case.
  const ParseRow rows[] = {
      {"SELECT line FROM lines('a b.txt')", "line AS [line] FROM lines(a b.txt)"},
      {"SELECT line FROM STDIN WHERE line <> ''",
       "line AS [line] FROM stdin WHERE (<> line '')"},
      {"SELECT line AS l FROM stdin ORDER BY l COLLATE de DESC, 2 ASC, line LIMIT 3",
       "line AS [l] FROM stdin ORDER BY (collate de l) DESC, 2, line LIMIT 3"},
      {"SELECT 1 LIMIT 0", "1 AS [1] LIMIT 0"},
      {"SELECT 1 LIMIT -1", "1 AS [1]"},
      {"SELECT 1 AS 'one', 2 AS \"two\"", "1 AS [one], 2 AS [two]"},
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

TEST(SqlParser, ErrorsNameThePosition) {
  // Lines and columns count from 1. When the text ends too soon, the message says "incomplete
  // input" and points just past the last character: "SELECT 1 FROM" has 13 characters, so column
  // 14. Otherwise it quotes the offending token and gives its start, which for an open literal is
  // the opening quote. In the row with the euro sign the two bytes of the umlaut count as one
  // column, giving 13 where bytes would give 14.
  const ParseRow rows[] = {
      {"SELECT 1 FROM", "incomplete input at line 1, column 14: expected stdin, lines('path'), csv('path') or tsv('path') after FROM"},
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
      {"SELECT line FROM t", "near \"t\" at line 1, column 18: expected stdin, lines('path'), csv('path') or tsv('path') after FROM"},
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
    // The whole message is compared, so a change of wording in the parser has to be made here as
    // well.
    EXPECT_EQ(error, row.want);
  }
}

TEST(SqlParser, NestingIsCappedNotOverflowed) {
  auto repeat = [](const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Parentheses, NOT and nested calls are deep in the text itself. The chains look flat, yet a run
  // of left-binding operators builds a tree just as deep, with each one wrapping what came before,
  // so they have to meet the same cap. Without it, recursion over 100000 levels could exhaust the
  // stack.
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
    // Just the reason is compared, because the position at which the cap is reached differs from
    // row to row.
    EXPECT_NE(error.find("expression nested too deeply"), std::string::npos) << error;
  }
  // Just inside the cap still parses.
  const std::string inside =
      "SELECT " + repeat("(", kMaxExprDepth - 1) + "1" + repeat(")", kMaxExprDepth - 1);
  // One pair of parentheses fewer than the cap has to parse, so a parser that counts a level too
  // many would fail here.
  Parser p(inside);
  SelectStatement s;
  std::string error;
  EXPECT_EQ(p.next(&s, &error), Parser::Result::Statement) << error;
}

TEST(SqlParser, ErrorCostsOnlyItsStatement) {
  // Empty statements between semicolons produce no result. The semicolon inside 'x;y' is part of a
  // literal and must not end the statement, or the parser would resume in the wrong place after
  // the error.
  Parser p("SELECT 1 FROM; ;; SELECT 2; SELECT 'x;y' +; SELECT 'open;\nSELECT 3");
  SelectStatement s;
  std::string error;
  std::vector<std::string> seen;
  // Ends at Result::End and nowhere else, so the parser has to move forward after an error too;
  // one that stayed at the bad token would keep this loop going.
  for (;;) {
    Parser::Result r = p.next(&s, &error);
    if (r == Parser::Result::End) break;
    seen.push_back(r == Parser::Result::Statement ? show(s) : "error: " + error);
  }
  // Columns count from the start of the line in the whole script, not from the start of the
  // statement: the semicolon after the plus sign is the 43rd character of the first line.
  const std::vector<std::string> want = {
      "error: near \";\" at line 1, column 14: expected stdin, lines('path'), csv('path') or tsv('path') after FROM",
      "2 AS [2]",
      "error: near \";\" at line 1, column 43: expected an expression",
      // The open literal runs to the end, taking the last statement with it.
      "error: near \"'open;\nSELECT 3\" at line 1, column 52: unterminated string literal",
  };
  EXPECT_EQ(seen, want);
}

TEST(SqlLexer, CompletePrefix) {
  // The wanted value is the length in bytes up to and including the semicolon that ends a
  // statement, or 0 when there is none yet. In "SELECT 'it''s;'; x" the literal fills bytes 8 to
  // 15, its inner semicolon does not count, and the one after it gives 16. A semicolon in a line
  // comment is skipped as well, but after the newline the next one counts, giving 15.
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

// A connection with the module loaded, checked once it is closed.
class SqlRun : public test_support::IcuTest<> {
 protected:
  // Runs a script; gives what it printed, rows then "Error: " lines.
  std::string run(const std::string &sql, FILE *stdin_source = nullptr,
                  const FormatOptions &format = FormatOptions()) {
    // open_memstream allocates these buffers and fills in the lengths; both are dependable once
    // the stream has been flushed or closed.
    char *out_buf = nullptr, *err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE *out = open_memstream(&out_buf, &out_len);
    FILE *err = open_memstream(&err_buf, &err_len);
    // The session is new for each run while the connection belongs to the fixture, so a collation
    // loaded by one run is still there for later runs in the same test.
    Session session(conn_, stdin_source);
    failed_ = session.run_script(sql, format, out, err);
    // Closing comes before the buffers are read, because that is what brings the pointers and
    // lengths up to date.
    std::fclose(out);
    std::fclose(err);
    // Built from pointer and length, so a NUL byte in a row survives. Errors are put after all the
    // rows, whatever the order in which the two were written.
    std::string text = std::string(out_buf, out_len) + std::string(err_buf, err_len);
    // The buffers of a memory stream are left to the caller, who releases them with free after the
    // close.
    std::free(out_buf);
    std::free(err_buf);
    return text;
  }

  // Number of statements that failed in the latest run; each run overwrites it.
  int failed_ = 0;
};

// Uses std::string where ParseRow has plain pointers, because many rows join the data path into
// their SQL or expected text at run time.
struct RunRow {
  const char *name;
  std::string sql;
  std::string want;
};

TEST_F(SqlRun, FunctionsAndOperators) {
  // NULL prints as nothing between the separators, so the three-valued row "|0||1|||0|1" reads as
  // NULL, 0, NULL, 1, NULL, NULL, 0, 1: AND with 0 and OR with 1 are settled even when the other
  // side is NULL. A regular expression must match the whole text, so 'b' does not match 'abc'. An
  // integer sorts before any text and does not equal its own spelling, hence 1 = '1' is 0. As a
  // condition, text counts by its leading integer: '2abc' is true and 'abc' is false.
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
      {"WHERE NULL filters out", "SELECT 1 WHERE NULL; SELECT 2 WHERE NOT NULL", ""},
      {"BINARY collation", "SELECT 'a' < 'B' COLLATE binary", "0\n"},
  };
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    // Checked apart from the text, since a script that prints nothing, such as the one filtered by
    // NULL, would otherwise look the same whether or not it had been counted as failed.
    EXPECT_EQ(failed_, 0);
  }
}

TEST_F(SqlRun, Collations) {
  // The order matters: the first row loads the collation de on the shared connection, and the
  // second row uses it without loading it. Loading answers NULL, which prints as the empty line at
  // the start of the expected text.
  const RunRow rows[] = {
      {"german", "SELECT icu_load_collation('de_DE', 'de'); SELECT 'ä' < 'b' COLLATE de, 'ä' < 'b'",
       "\n1|0\n"},
      {"either side", "SELECT 'b' COLLATE de > 'ä', 'b' > 'ä' COLLATE de", "1|1\n"},
      {"strength", "SELECT icu_load_collation('en', 'ci', 'PRIMARY'); SELECT 'a' = 'Á' COLLATE ci",
       "\n1\n"},
  };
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
    // Each script above has exactly one statement, so the count also shows that a failure is not
    // counted twice.
    EXPECT_EQ(failed_, 1);
  }
  // Every statement runs; each failure counts.
  EXPECT_EQ(run("SELECT nosuch(); SELECT 1; SELECT 2 +; SELECT 3"),
            "1\n3\nError: no such function: nosuch\nError: near \";\" at line 1, column 38: "
            "expected an expression\n");
  EXPECT_EQ(failed_, 2);
}

TEST_F(SqlRun, LinesKeepTheirBytes) {
  // a, an empty line, b with CR, c NUL d, two bytes of ill-formed UTF-8, and
  // a last line without a newline.
  const std::string path = kData + "/mixed.txt";
  // The length of 18 is given because the text holds a NUL, at which a plain C string would stop:
  // 2 + 1 + 3 + 4 + 3 + 5 bytes for the six lines. The output ends each row with a newline,
  // including the last one, which has none in the file.
  EXPECT_EQ(run("SELECT line FROM lines('" + path + "')"),
            std::string("a\n\nb\r\nc\0d\n\xFF\xFE\nlast\n", 18));
  // A blob literal compares as text by its bytes, so ill-formed UTF-8 can be matched exactly. The
  // two hits are the empty line and the line of the bytes FF FE.
  EXPECT_EQ(run("SELECT 'hit' FROM lines('" + path + "') WHERE line = X'FFFE' OR line = ''"),
            "hit\nhit\n");
  // The condition runs over every line, so the NUL and the ill-formed bytes have to pass through
  // LIKE without an error before the last line matches.
  EXPECT_EQ(run("SELECT upper(line) FROM lines('" + path + "') WHERE line LIKE 'l%'"), "LAST\n");
}

TEST_F(SqlRun, OrderByAndLimit) {
  const std::string words = "lines('" + kData + "/words.txt')";
  // Byte order puts capitals before zebra and the umlauts last, as those start with byte C3; the
  // German collation sets them beside their base letters. Sorting comes before LIMIT, so the
  // limited rows are the first of the sorted result, not of the file. In the two-key row the LIKE
  // key is 1 for Mueller alone, and DESC brings it to the front. In the filtered row the pattern
  // must match from the first letter, so Müller is left out.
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
  // Has to come before the rows, since those with COLLATE de fail without it; hence ASSERT rather
  // than EXPECT.
  ASSERT_EQ(run("SELECT icu_load_collation('de_DE', 'de')"), "\n");
  for (const RunRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.sql), row.want);
    EXPECT_EQ(failed_, 0);
  }
}

TEST_F(SqlRun, PatternCompilesOncePerStatement) {
  const std::string sql =
      "SELECT line FROM lines('" + kData + "/words.txt') WHERE line REGEXP '.*e.*'";
  EXPECT_EQ(run(sql), "Zucker\nÄpfel\nApfel\nOfen\nMüller\nMueller\nzebra\n");
  // All eight lines were tested against the pattern, but the compiled expression was stored once,
  // on the first of them.
  EXPECT_EQ(conn_.stats().set_arg_cache_calls, 1);
  // The statement is gone, and with it the cached expression.
  EXPECT_EQ(conn_.stats().live_cached_objects, 0);
  // The counter belongs to the connection and goes on from 1. The same SQL twice adds 2, one for
  // each statement, which gives 3 and shows that nothing is shared between statements.
  run(sql + "; " + sql);
  EXPECT_EQ(conn_.stats().set_arg_cache_calls, 3);
}

TEST_F(SqlRun, FromStdin) {
  // fmemopen reads from this buffer rather than from a copy, so the string must stay alive and
  // unchanged until the stream is closed. Its last line has no newline and still has to come out
  // as a row.
  std::string input = "alpha\nBeta\ngamma";
  FILE *in = fmemopen(input.data(), input.size(), "r");
  ASSERT_NE(in, nullptr);
  // LIKE ignores case, so the pattern 'b%' also covers Beta and NOT LIKE drops that line.
  EXPECT_EQ(run("SELECT upper(line) FROM stdin WHERE line NOT LIKE 'b%'", in), "ALPHA\nGAMMA\n");
  // Read to its end: a second statement sees no more rows.
  EXPECT_EQ(run("SELECT line FROM stdin", in), "");
  // The stream remains the test's own: a session reads from it and must not close it, or this
  // would be a second close.
  std::fclose(in);
}

TEST_F(SqlRun, Format) {
  // The replacement for NULL applies to values alone. In the header the second column still reads
  // NULL, because an unnamed column is titled with its source text.
  FormatOptions format;
  format.header = true;
  format.separator = ", ";
  format.null_text = "(null)";
  EXPECT_EQ(run("SELECT 1 AS one, NULL, upper('a')", nullptr, format),
            "one, NULL, upper('a')\n1, (null), A\n");
  // The header comes with the first row, so an empty result prints nothing.
  EXPECT_EQ(run("SELECT 1 AS one LIMIT 0", nullptr, format), "");
}

}  // namespace
}  // namespace tabulon::sql
