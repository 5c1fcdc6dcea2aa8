// icu_load_collation(LOCALE, NAME[, STRENGTH]) and the collations it
// registers: strengths, keywords, errors, and the collators' lifetime in the
// connection's registry.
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

using OptText = std::optional<std::string>;
const OptText kNull;

const std::string kKeywordList =
    " - should be one of: PRIMARY SECONDARY TERTIARY DEFAULT QUARTERNARY IDENTICAL";

// Runs under both text forms, though the function itself is registered for
// UTF-8 only. Every collator the registry accepted must be closed exactly
// once by the time the connection has closed.
class CollationTest : public tabulon::test_support::TextFormTest {
 protected:
  CallResult Load(const OptText &locale, const OptText &name) {
    return conn_.call("icu_load_collation", {Text(locale), Text(name)});
  }
  CallResult Load(const OptText &locale, const OptText &name, const OptText &strength) {
    return conn_.call("icu_load_collation", {Text(locale), Text(name), Text(strength)});
  }

  // The collation's answer for left against right; also checks that it is
  // one of -1, 0, 1 and that the swapped pair gives its negation.
  int Compare(const std::string &collation, const std::string &left, const std::string &right) {
    int forward = 99;
    int backward = 99;
    EXPECT_TRUE(conn_.compare(collation, Text(left), Text(right), &forward)) << collation;
    EXPECT_TRUE(conn_.compare(collation, Text(right), Text(left), &backward)) << collation;
    EXPECT_TRUE(forward == -1 || forward == 0 || forward == 1) << forward;
    EXPECT_EQ(backward, -forward);
    return forward;
  }
};

INSTANTIATE_TEST_SUITE_P(BothTextForms, CollationTest, tabulon::test_support::BothTextForms(),
                         tabulon::test_support::TextFormName);

// What each strength tells apart. A null keyword means the two-argument form.
TEST_P(CollationTest, StrengthsAndKeywords) {
  struct Row {
    const char *locale;
    const char *keyword;
    std::string left;
    std::string right;
    int want;
  };
  const char *kAAcute = "\xC3\xA1";                // á precomposed
  const char *kADecomposed = "a\xCC\x81";          // a + U+0301
  const char *kHiraganaA = "\xE3\x81\x82";         // あ
  const char *kKatakanaA = "\xE3\x82\xA2";         // ア
  const std::string kACtrl("a\x01", 2);            // U+0001 weighs nothing below IDENTICAL
  const Row rows[] = {
      // Default strength is tertiary.
      {"en", nullptr, "a", "A", -1},
      {"en", nullptr, "a", kAAcute, -1},
      {"en", nullptr, "a", "b", -1},
      {"en", nullptr, "a", "a", 0},
      // PRIMARY: base letters only.
      {"en", "PRIMARY", "a", "A", 0},
      {"en", "PRIMARY", "a", kAAcute, 0},
      {"en", "PRIMARY", "A", kAAcute, 0},
      {"en", "PRIMARY", "a", "b", -1},
      // SECONDARY: accents, not case.
      {"en", "SECONDARY", "a", "A", 0},
      {"en", "SECONDARY", "a", kAAcute, -1},
      // TERTIARY and DEFAULT: case as well.
      {"en", "TERTIARY", "a", "A", -1},
      {"en", "DEFAULT", "a", "A", -1},
      {"en", "DEFAULT", "a", kAAcute, -1},
      // Japanese kana: only the quaternary level separates hiragana from
      // katakana; only the identical level sees a completely ignorable U+0001.
      {"ja", "TERTIARY", kHiraganaA, kKatakanaA, 0},
      {"ja", "QUARTERNARY", kHiraganaA, kKatakanaA, -1},
      {"ja", "QUARTERNARY", "a", kACtrl, 0},
      {"ja", "IDENTICAL", "a", kACtrl, -1},
      {"ja", "IDENTICAL", kAAcute, kADecomposed, 0},  // canonically equivalent
      // Keywords match in any ASCII case.
      {"en", "primary", "a", kAAcute, 0},
      {"en", "Primary", "a", kAAcute, 0},
      {"en", "pRiMaRy", "a", "A", 0},
      {"en", "secondary", "a", kAAcute, -1},
      {"ja", "quarternary", kHiraganaA, kKatakanaA, -1},
      {"ja", "Identical", "a", kACtrl, -1},
      {"en", "default", "a", "A", -1},
      // The callback takes its lengths from the host (in 16-bit units), so
      // what follows an embedded U+0000 or ends a longer text counts.
      {"en", nullptr, std::string("a\0b", 3), std::string("a\0c", 3), -1},
      {"en", nullptr, "ab", "a", 1},
      // A locale ICU does not know falls back to the root collation.
      {"xx_YY", nullptr, "a", "A", -1},
      {"xx_YY", nullptr, "a", "b", -1},
      {"", "PRIMARY", "a", "A", 0},
  };
  int i = 0;
  for (const Row &row : rows) {
    const std::string name = "c" + std::to_string(i++);
    SCOPED_TRACE(name + ": " + row.locale + " " + (row.keyword ? row.keyword : "(two arguments)") +
                 " '" + row.left + "' vs '" + row.right + "'");
    const CallResult r = row.keyword ? Load(row.locale, name, std::string(row.keyword))
                                     : Load(row.locale, name);
    ASSERT_TRUE(r.is_null()) << tabulon::describe(r);
    ASSERT_TRUE(conn_.has_collation(name));
    EXPECT_EQ(Compare(name, row.left, row.right), row.want);
  }
}

// Unknown keywords, NULL among them, register nothing and leave an earlier
// collation of the same name in place.
TEST_P(CollationTest, UnknownStrength) {
  struct Row {
    const char *name;
    OptText keyword;
    std::string shown;
  };
  const Row rows[] = {
      {"QUATERNARY, the usual spelling", "quaternary", "quaternary"},
      {"upper case QUATERNARY", "QUATERNARY", "QUATERNARY"},
      {"empty", "", ""},
      {"trailing space", "PRIMARY ", "PRIMARY "},
      {"leading space", " PRIMARY", " PRIMARY"},
      {"prefix", "PRIM", "PRIM"},
      {"longer", "PRIMARYX", "PRIMARYX"},
      {"dotless i is not ASCII case", "PR\xC4\xB1MARY", "PR\xC4\xB1MARY"},
      {"dotted capital I is not ASCII case", "PR\xC4\xB0MARY", "PR\xC4\xB0MARY"},
      {"NULL keyword", kNull, "(NULL)"},
  };
  ASSERT_TRUE(Load("en", std::string("kept")).is_null());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const CallResult r = Load("en", std::string("kept"), row.keyword);
    ASSERT_EQ(r.kind, ResultKind::Error) << tabulon::describe(r);
    EXPECT_EQ(r.error, "unknown collation strength \"" + row.shown + "\"" + kKeywordList);
    const HostStats s = conn_.stats();
    EXPECT_EQ(s.collation_registrations, 1);
    EXPECT_EQ(s.collation_destructor_calls, 0);
    EXPECT_EQ(Compare("kept", "a", "A"), -1);  // still the tertiary one
  }
}

// NULL locale or name gives NULL and registers nothing; these tests come
// before the strength keyword is looked at.
TEST_P(CollationTest, NullArguments) {
  struct Row {
    const char *name;
    OptText locale;
    OptText collation;
    std::optional<OptText> keyword;  // absent: the two-argument form
  };
  const Row rows[] = {
      {"NULL locale", kNull, "x", std::nullopt},
      {"NULL name", "en", kNull, std::nullopt},
      {"both NULL", kNull, kNull, std::nullopt},
      {"NULL locale, good keyword", kNull, "x", OptText("primary")},
      {"NULL name, bad keyword", "en", kNull, OptText("bogus")},
      {"NULL locale, NULL keyword", kNull, "x", kNull},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const CallResult r = row.keyword ? Load(row.locale, row.collation, *row.keyword)
                                     : Load(row.locale, row.collation);
    EXPECT_TRUE(r.is_null()) << tabulon::describe(r);
    EXPECT_FALSE(conn_.has_collation("x"));
    EXPECT_EQ(conn_.stats().collation_registrations, 0);
  }
}

TEST_P(CollationTest, GermanSortsUmlautAfterItsBaseLetter) {
  ASSERT_TRUE(Load("de_DE", std::string("german")).is_null());
  std::vector<std::string> texts = {"z", "b", "\xC3\x84", "ae", "\xC3\xA4", "a"};
  ASSERT_TRUE(conn_.sort("german", texts));
  const std::vector<std::string> want = {"a", "\xC3\xA4", "\xC3\x84", "ae", "b", "z"};
  EXPECT_EQ(texts, want);
  EXPECT_EQ(Compare("german", "\xC3\xA4", "b"), -1);  // bytewise it would follow b
}

// A refused registration: the error, no collation, no destructor call; the
// module closes the collator itself (the sanitizer run would report it
// otherwise). An earlier collation of the same name survives.
TEST_P(CollationTest, RefusedRegistration) {
  struct Row {
    const char *name;
    int code;
    OptText keyword;
  };
  const Row rows[] = {
      {"HOST_ERROR", HOST_ERROR, kNull},
      {"HOST_NOMEM, with a strength", HOST_NOMEM, OptText("primary")},
  };
  ASSERT_TRUE(Load("en", std::string("kept")).is_null());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    for (const char *target : {"fresh", "kept"}) {
      SCOPED_TRACE(target);
      conn_.refuse_collation_registration(1, row.code);
      const CallResult r = row.keyword ? Load("en", std::string(target), row.keyword)
                                       : Load("en", std::string(target));
      ASSERT_EQ(r.kind, ResultKind::Error) << tabulon::describe(r);
      EXPECT_EQ(r.error, "Error registering collation function");
      EXPECT_FALSE(conn_.has_collation("fresh"));
      const HostStats s = conn_.stats();
      EXPECT_EQ(s.collation_registrations, 1);
      EXPECT_EQ(s.collation_destructor_calls, 0);
      EXPECT_EQ(s.live_collations, 1);
      EXPECT_EQ(Compare("kept", "a", "A"), -1);
    }
  }
  // The knob fired once each time; the next registration goes through.
  EXPECT_TRUE(Load("en", std::string("fresh")).is_null());
  EXPECT_TRUE(conn_.has_collation("fresh"));
}

TEST_P(CollationTest, ReRegistrationClosesTheOldCollator) {
  ASSERT_TRUE(Load("en", std::string("c")).is_null());
  EXPECT_EQ(Compare("c", "a", "A"), -1);
  ASSERT_TRUE(Load("en", std::string("c"), std::string("primary")).is_null());
  HostStats s = conn_.stats();
  EXPECT_EQ(s.collation_destructor_calls, 1);
  EXPECT_EQ(s.live_collations, 1);
  EXPECT_EQ(Compare("c", "a", "A"), 0);  // the new collator is the one in use
}

TEST_P(CollationTest, CloseClosesEveryCollator) {
  ASSERT_TRUE(Load("en", std::string("one")).is_null());
  ASSERT_TRUE(Load("de", std::string("two"), std::string("secondary")).is_null());
  ASSERT_TRUE(Load("ja", std::string("three"), std::string("identical")).is_null());
  EXPECT_EQ(conn_.stats().live_collations, 3);
  conn_.close();
  const HostStats s = conn_.stats();
  EXPECT_EQ(s.live_collations, 0);
  EXPECT_EQ(s.collation_destructor_calls, 3);
}

// The loader is for statements the user runs, not for nested ones.
TEST_P(CollationTest, DirectOnly) {
  Statement nested(conn_);
  nested.set_top_level(false);
  const int site = nested.add_call_site("icu_load_collation", 2);
  ASSERT_GE(site, 0);
  EXPECT_TRUE(nested.call(site, {Text("en"), Text("x")}).is_error());
  EXPECT_FALSE(conn_.has_collation("x"));

  Statement top(conn_);
  const int topSite = top.add_call_site("icu_load_collation", 2);
  ASSERT_GE(topSite, 0);
  EXPECT_TRUE(top.call(topSite, {Text("en"), Text("x")}).is_null());
  EXPECT_TRUE(conn_.has_collation("x"));
}

}  // namespace
