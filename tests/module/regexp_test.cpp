// regexp(PATTERN, STRING): whole-string ICU matching, and the compiled
// expression's life in the call site's argument cache.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/call_result.h"
#include "engine/connection.h"
#include "engine/heap.h"
#include "engine/value.h"
#include "test_support.h"

namespace {

using tabulon::CallResult;
using tabulon::HostStats;
using tabulon::ResultKind;
using tabulon::Statement;
using tabulon::Value;

using tabulon::test_support::Int;
using tabulon::test_support::Null;
using tabulon::test_support::Want;
Want Err(std::string message) { return tabulon::test_support::Error(std::move(message)); }

void ExpectResult(const CallResult &got, const Want &want) {
  ASSERT_EQ(got.kind, want.kind) << "got " << tabulon::describe(got);
  if (want.kind == ResultKind::Integer) {
    EXPECT_EQ(got.integer, want.integer);
  } else if (want.kind == ResultKind::Error) {
    EXPECT_EQ(got.error, want.error);
  }
}

// The function is registered for any text representation, so every test runs
// under both text forms. Whatever a test left open, closing the connection
// must have destroyed every attached expression exactly once.
class RegexpTest : public tabulon::test_support::TextFormTest {
 protected:
  CallResult Regexp(const std::optional<std::string> &pattern,
                    const std::optional<std::string> &subject) {
    return conn_.call("regexp", {Text(pattern), Text(subject)});
  }
};

INSTANTIATE_TEST_SUITE_P(BothTextForms, RegexpTest, tabulon::test_support::BothTextForms(),
                         tabulon::test_support::TextFormName);

const std::optional<std::string> kNull;

struct Row {
  const char *name;
  std::optional<std::string> pattern;
  std::optional<std::string> subject;
  Want want;
};

// Each row is a statement of its own.
TEST_P(RegexpTest, SingleCalls) {
  const std::string kOpenError = "ICU error: uregex_open(): ";
  const Row rows[] = {
      // The match has to cover the whole subject.
      {"substring only", "b", "abc", Int(0)},
      {"prefix only", "ab", "abc", Int(0)},
      {"suffix only", "bc", "abc", Int(0)},
      {"padded with .*", ".*b.*", "abc", Int(1)},
      {"empty pattern, empty subject", "", "", Int(1)},
      {"empty pattern, some subject", "", "a", Int(0)},
      {"empty subject is text, not NULL", "a*", "", Int(1)},
      // Compiled with no flags; inline flags still apply.
      {"case-sensitive by default", "ABC", "abc", Int(0)},
      {"(?i)", "(?i)ABC", "abc", Int(1)},
      {"dot stops at a newline by default", "a.b", "a\nb", Int(0)},
      {"(?s)", "(?s)a.b", "a\nb", Int(1)},
      {"(?x)", "(?x) a b c  # spaces and comment", "abc", Int(1)},
      // Unicode property classes over UTF-16.
      {"\\p{L} on precomposed text", "\\p{L}+", "Ωμέγα", Int(1)},
      {"\\p{L} on decomposed text", "\\p{L}+", "Ωμε\xCC\x81γα", Int(0)},
      {"\\p{Lu}\\p{Ll}", "\\p{Lu}\\p{Ll}+", "Ωμέγα", Int(1)},
      {"one supplementary code point", ".", "\xF0\x9F\x98\x80", Int(1)},
      {"not two", "..", "\xF0\x9F\x98\x80", Int(0)},
      // ICU answers these matches with a warning, which is a success.
      {"\\X: warning status", "\\X", "e\xCC\x81", Int(1)},
      {"(?w)\\b: warning status", "(?w)a\\b", "a", Int(1)},
      // Both texts reach ICU NUL-terminated, so each ends at its first U+0000.
      {"subject ends at U+0000", "a", std::string("a\0b", 3), Int(1)},
      {"pattern ends at U+0000", std::string("a\0b", 3), "a", Int(1)},
      {"pattern ends at U+0000, rest unseen", std::string("a\0b", 3), "ab", Int(0)},
      {"broken rest after U+0000", std::string("a\0(", 3), "a", Int(1)},
      // The NULL string is tested first, before the pattern is compiled.
      {"NULL subject", "a", kNull, Null()},
      {"NULL pattern", kNull, "a", Null()},
      {"both NULL", kNull, kNull, Null()},
      {"bad pattern, NULL subject", "a(", kNull, Null()},
      {"bad pattern, NULL subject 2", "[a", kNull, Null()},
      // Compile errors name ICU's status.
      {"unclosed group", "a(", "a", Err(kOpenError + "U_REGEX_MISMATCHED_PAREN")},
      {"stray close", "a)", "a", Err(kOpenError + "U_REGEX_MISMATCHED_PAREN")},
      {"unclosed set", "[a", "a", Err(kOpenError + "U_REGEX_MISSING_CLOSE_BRACKET")},
      {"max below min", "a{2,1}", "a", Err(kOpenError + "U_REGEX_MAX_LT_MIN")},
      {"unknown property", "\\p{Foo}", "a", Err(kOpenError + "U_REGEX_PROPERTY_SYNTAX")},
      {"nothing to repeat", "*", "a", Err(kOpenError + "U_REGEX_RULE_SYNTAX")},
      {"trailing backslash", "\\", "a", Err(kOpenError + "U_REGEX_BAD_ESCAPE_SEQUENCE")},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ExpectResult(Regexp(row.pattern, row.subject), row.want);
  }
  // Failed compilations attach nothing.
  const HostStats s = conn_.stats();
  EXPECT_EQ(s.cache_destructor_calls, s.set_arg_cache_calls);
}

// One statement applying one pattern to many rows compiles it once; the
// expression lives until the statement is finalised.
TEST_P(RegexpTest, ConstantPatternCompilesOncePerStatement) {
  Statement stmt(conn_);
  const int site = stmt.add_call_site("regexp", 2);
  ASSERT_GE(site, 0);
  for (int i = 0; i < 1000; i++) {
    SCOPED_TRACE("row " + std::to_string(i));
    const std::string subject = (i % 2 ? "x" : "row") + std::to_string(i);
    ExpectResult(stmt.call(site, {Text("[a-z]+[0-9]*[02468]"), Text(subject)}),
                 Int(i % 2 ? 0 : 1));
  }
  HostStats s = conn_.stats();
  EXPECT_EQ(s.set_arg_cache_calls, 1);
  EXPECT_EQ(s.cache_destructor_calls, 0);
  EXPECT_EQ(s.live_cached_objects, 1);

  stmt.finalize();
  s = conn_.stats();
  EXPECT_EQ(s.cache_destructor_calls, 1);
  EXPECT_EQ(s.live_cached_objects, 0);
}

// Rows of one call site in order: every change of the pattern drops the old
// expression and compiles the new one; a pattern that fails to compile is
// compiled (and fails) again on the next row.
TEST_P(RegexpTest, PatternChangesRecompile) {
  struct StepRow {
    const char *name;
    std::optional<std::string> pattern;
    std::optional<std::string> subject;
    Want want;
    long compiled;   // set_arg_cache calls so far
    long destroyed;  // cache destructor calls so far
  };
  const StepRow rows[] = {
      {"first row compiles", "a", "a", Int(1), 1, 0},
      {"same pattern reuses", "a", "b", Int(0), 1, 0},
      {"new pattern, not the stale one", "b", "b", Int(1), 2, 1},
      {"NULL subject leaves the cache", "b", kNull, Null(), 2, 1},
      {"NULL pattern drops it", kNull, "b", Null(), 2, 2},
      {"back to a pattern", "b", "b", Int(1), 3, 2},
      {"bad pattern", "a(", "a", Err("ICU error: uregex_open(): U_REGEX_MISMATCHED_PAREN"), 3, 3},
      {"bad pattern again", "a(", "a", Err("ICU error: uregex_open(): U_REGEX_MISMATCHED_PAREN"), 3,
       3},
      {"good pattern after a bad one", "(?i)A", "a", Int(1), 4, 3},
      {"and kept", "(?i)A", "A", Int(1), 4, 3},
  };
  Statement stmt(conn_);
  const int site = stmt.add_call_site("regexp", 2);
  ASSERT_GE(site, 0);
  for (const StepRow &row : rows) {
    SCOPED_TRACE(row.name);
    ExpectResult(stmt.call(site, {Text(row.pattern), Text(row.subject)}), row.want);
    const HostStats s = conn_.stats();
    EXPECT_EQ(s.set_arg_cache_calls, row.compiled);
    EXPECT_EQ(s.cache_destructor_calls, row.destroyed);
  }
  stmt.finalize();
  EXPECT_EQ(conn_.stats().cache_destructor_calls, 4);
}

// Two call sites of one statement keep their own expressions.
TEST_P(RegexpTest, CallSitesHaveTheirOwnCache) {
  Statement stmt(conn_);
  const int siteA = stmt.add_call_site("regexp", 2);
  const int siteB = stmt.add_call_site("regexp", 2);
  ASSERT_GE(siteA, 0);
  ASSERT_GE(siteB, 0);
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE("row " + std::to_string(i));
    ExpectResult(stmt.call(siteA, {Text("a+"), Text("aaa")}), Int(1));
    ExpectResult(stmt.call(siteB, {Text("b+"), Text("aaa")}), Int(0));
  }
  EXPECT_EQ(conn_.stats().set_arg_cache_calls, 2);
}

// A host that destroys the object at once: the module must notice through the
// second look-up, report the success status uregex_open left, and not touch
// the destroyed object (the sanitizer run catches a second close).
TEST_P(RegexpTest, CacheThatDropsAtOnce) {
  conn_.set_cache_drops_at_once(true);
  Statement stmt(conn_);
  const int site = stmt.add_call_site("regexp", 2);
  ASSERT_GE(site, 0);
  for (long row = 1; row <= 3; row++) {
    SCOPED_TRACE("row " + std::to_string(row));
    ExpectResult(stmt.call(site, {Text("a"), Text("a")}),
                 Err("ICU error: uregex_open(): U_ZERO_ERROR"));
    const HostStats s = conn_.stats();
    EXPECT_EQ(s.set_arg_cache_calls, row);
    EXPECT_EQ(s.cache_destructor_calls, row);
    EXPECT_EQ(s.live_cached_objects, 0);
  }
  // The NULL subject is still answered before anything is compiled.
  ExpectResult(stmt.call(site, {Text("a"), Text(kNull)}), Null());
  EXPECT_EQ(conn_.stats().set_arg_cache_calls, 3);
}

// A match that outgrows ICU's default backtracking stack (8 MB) fails in
// uregex_matches, long before its budget would run out. The expression
// stays cached and serves the next row.
TEST_P(RegexpTest, MatchFailureKeepsTheExpression) {
  Statement stmt(conn_);
  const int site = stmt.add_call_site("regexp", 2);
  ASSERT_GE(site, 0);
  ExpectResult(stmt.call(site, {Text("(a|b)*"), Text(std::string(1000000, 'a'))}),
               Err("ICU error: uregex_matches(): U_REGEX_STACK_OVERFLOW"));
  ExpectResult(stmt.call(site, {Text("(a|b)*"), Text(std::string(1000, 'a'))}), Int(1));
  EXPECT_EQ(conn_.stats().set_arg_cache_calls, 1);
}

// Every match has a budget of backtracking work, a floor plus a share per
// UTF-16 unit of the subject, counted in ICU's own units and so the same on
// every machine. The classic exponential patterns run out of it on short
// subjects; realistic matches, heavy ones included, stay far inside.
const std::string kTimeOut = "ICU error: uregex_matches(): U_REGEX_TIME_OUT";

// Words without '=' or 'z', as many as fill nBytes.
std::string Prose(size_t nBytes) {
  static const char *const kWords[] = {"the", "match", "of", "a", "pattern", "over", "prose",
                                       "stays", "within", "its", "budget,", "and", "then", "some."};
  std::string s;
  for (size_t i = 0; s.size() < nBytes; i = (i * 7 + 3) % 14) {
    s += kWords[i];
    s += ' ';
  }
  s.resize(nBytes);
  return s;
}

TEST_P(RegexpTest, MatchBudget) {
  using tabulon::test_support::repeat;
  const std::string a30(30, 'a'), a64(64, 'a');
  const Row rows[] = {
      // Exponential in the subject's length: each passes the floor well
      // before 64 characters. The subjects hold the literal the pattern
      // needs, so the prefilter lets them through to ICU.
      {"(a+)+b", "(a+)+b", a30 + "bc", Err(kTimeOut)},
      {"(a|aa)+b", "(a|aa)+b", a64 + "bc", Err(kTimeOut)},
      {"(a|a?)+b", "(a|a?)+b", a30 + "bc", Err(kTimeOut)},
      {"(\\w+\\s?)+$", "(\\w+\\s?)+$", a30 + "!", Err(kTimeOut)},
      {"(a*)*b", "(a*)*b", a64 + "bc", Err(kTimeOut)},
      {"((a|b)+)+c", "((a|b)+)+c", repeat("ab", 32) + "cd", Err(kTimeOut)},
      {"(x+x+)+y", "(x+x+)+y", std::string(64, 'x') + "yz", Err(kTimeOut)},
      // Without the literal no match is possible, and none is tried.
      {"(a+)+b, no b", "(a+)+b", a64, Int(0)},
      {"((a|b)+)+c, no c", "((a|b)+)+c", repeat("ab", 32), Int(0)},
      // The same patterns where they succeed, or fail early, answer as ever.
      {"(a+)+b matching", "(a+)+b", a64 + "b", Int(1)},
      {"(a|aa)+b on a short subject", "(a|aa)+b", std::string(16, 'a'), Int(0)},
      {"(a+)+b failing at once", "(a+)+b", "b" + a64, Int(0)},
      // Realistic heavy matches keep their answers.
      {"quadratic failure over 4,000 characters", "(?s).*.*=.*", Prose(4000), Int(0)},
      {"cubic success over 10,000 characters", "(?s).*.*.*=.*", Prose(10000) + "=", Int(1)},
      {"scan of 1 MiB", "(?s).*needle.*", Prose(1 << 20) + "needle", Int(1)},
      {"scan of 1 MiB, no match", "(?s).*needle.*", Prose(1 << 20), Int(0)},
      {"backtracking scan of 1 MiB", "(?s).*(\\w+)@(\\w+)\\.com.*", Prose(1 << 20), Int(0)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ExpectResult(Regexp(row.pattern, row.subject), row.want);
  }
}

// A time-out leaves the cached expression usable: the next row answers
// normally, and the row after that has its full budget again.
TEST_P(RegexpTest, RowsAfterATimeOut) {
  Statement stmt(conn_);
  const int site = stmt.add_call_site("regexp", 2);
  ASSERT_GE(site, 0);
  const std::string a40(40, 'a');
  const Row rows[] = {
      {"time-out", "(a+)+b", a40 + "bc", Err(kTimeOut)},
      {"next row matches", "(a+)+b", a40 + "b", Int(1)},
      {"next row fails", "(a+)+b", "ab" + a40, Int(0)},
      {"time-out again", "(a+)+b", a40 + "bc", Err(kTimeOut)},
      {"and again", "(a+)+b", a40 + "bb", Err(kTimeOut)},
      {"then a match", "(a+)+b", "aab", Int(1)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ExpectResult(stmt.call(site, {Text(row.pattern), Text(row.subject)}), row.want);
  }
  EXPECT_EQ(conn_.stats().set_arg_cache_calls, 1);
}

// Closing the connection with statements still open destroys their
// expressions once; the statements going away afterwards destroy nothing more.
TEST_P(RegexpTest, CloseDestroysOpenStatementsCaches) {
  Statement first(conn_);
  Statement second(conn_);
  const int siteFirst = first.add_call_site("regexp", 2);
  const int siteSecond = second.add_call_site("regexp", 2);
  ASSERT_GE(siteFirst, 0);
  ASSERT_GE(siteSecond, 0);
  ExpectResult(first.call(siteFirst, {Text("x+"), Text("xx")}), Int(1));
  ExpectResult(second.call(siteSecond, {Text("y+"), Text("xx")}), Int(0));
  ExpectResult(Regexp("z", "z"), Int(1));
  HostStats s = conn_.stats();
  EXPECT_EQ(s.set_arg_cache_calls, 3);
  EXPECT_EQ(s.live_cached_objects, 2);

  conn_.close();
  s = conn_.stats();
  EXPECT_EQ(s.cache_destructor_calls, 3);
  EXPECT_EQ(s.live_cached_objects, 0);
  EXPECT_EQ(tabulon::heap_outstanding_blocks(), 0);
}

}  // namespace
