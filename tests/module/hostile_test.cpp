// Hostile inputs: patterns at and just past the length limit, megabyte texts,
// case mappings that triple a text's length, runaway regular expressions,
// ill-formed UTF-8 and UTF-16 in every argument, and empty and NULL in every
// argument position of every function. Every row must finish with its sane
// answer, and everything runs on a thread with a small stack, so a matcher
// whose nesting grew with its input would overflow it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/heap.h"
#include "test_support.h"

namespace tabulon::test_support {
namespace {

// Far below what 25000 nested frames of any matcher would take.
constexpr size_t kSmallStack = 256 * 1024;

void run_on_small_stack(const std::function<void()> &body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  auto trampoline = [](void *p) -> void * {
    (*static_cast<const std::function<void()> *>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()> *>(&body)),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

struct Hostile {
  std::string name;
  const char *function;
  int nArg;
  std::vector<Value> args;
  Want want;
};

const std::string kTooComplex = "LIKE or GLOB pattern too complex";
const std::string kBadEscape = "ESCAPE expression must be a single character";
const std::string kStrengthList =
    " - should be one of: PRIMARY SECONDARY TERTIARY DEFAULT QUARTERNARY IDENTICAL";

Value T(std::string_view s) { return Value::text(s); }
Value T16(std::u16string_view s) { return Value::text16(s); }
const Value kNull = Value::null();

std::vector<Hostile> limit_rows() {
  const std::string percentA = repeat("%a", 25000);  // 50000 bytes, 25000 % runs
  const std::string megabyteA(1 << 20, 'a');
  return {
      {"50000 bytes of %a against 1 MiB", "like", 2, {T(percentA), T(megabyteA)}, Int(1)},
      // A matcher that backtracked into every earlier % would never finish.
      {"24999 x %a then %b against 1 MiB", "like", 2,
       {T(percentA.substr(0, 49998) + "%b"), T(megabyteA)}, Int(0)},
      // The worst case: every string position starts a try that runs to the
      // string's end, pattern length times string length in all.
      {"% then 49998 a then b against 5000 a", "like", 2,
       {T("%" + std::string(49998, 'a') + "b"), T(std::string(5000, 'a'))}, Int(0)},
      {"50000 bytes of \\% with escape", "like", 3,
       {T(repeat("\\%", 25000)), T(std::string(25000, '%')), T("\\")}, Int(1)},
      // The limit counts bytes, not characters.
      {"25000 x ä is 50000 bytes", "like", 2, {T(repeat("ä", 25000)), T(repeat("Ä", 25000))},
       Int(1)},
      {"25000 x ä and a is 50001 bytes", "like", 2,
       {T(repeat("ä", 25000) + "a"), T(repeat("Ä", 25000) + "a")}, Error(kTooComplex)},
      {"50001 bytes", "like", 2, {T(std::string(50001, '%')), T("a")}, Error(kTooComplex)},
      {"50001 bytes, NULL string", "like", 2, {T(std::string(50001, '%')), kNull},
       Error(kTooComplex)},
      {"50001 bytes, NULL escape", "like", 3, {T(std::string(50001, '%')), T("a"), kNull},
       Error(kTooComplex)},
      {"50001 bytes, NULL string and bad escape", "like", 3,
       {T(std::string(50001, '%')), kNull, T("ab")}, Error(kTooComplex)},
      {"50000 bytes, NULL string", "like", 2, {T(std::string(50000, '%')), kNull}, Null()},
      {"50000 bytes, NULL escape", "like", 3, {T(std::string(50000, '%')), T("a"), kNull},
       Null()},
  };
}

const std::string &megabyte_a() {
  static const std::string s(1 << 20, 'a');
  return s;
}

std::vector<Hostile> long_text_rows() {
  const size_t kMega = 1 << 20;
  const std::string iotas = repeat("ΐ", kMega);  // each becomes three units
  const std::u16string iotasUpper = repeat16(u"\u0399\u0308\u0301", kMega);
  const std::string mixed = repeat("ΐﬃΰ", kMega / 4);
  const std::u16string mixedUpper =
      repeat16(u"\u0399\u0308\u0301FFI\u03A5\u0308\u0301", kMega / 4);
  return {
      {"upper of 4 MiB ASCII", "upper", 1, {T(std::string(4 * kMega, 'a'))},
       Text(std::string(4 * kMega, 'A'))},
      {"lower of 2 MiB of Ä", "lower", 1, {T(repeat("Ä", kMega))}, Text(repeat("ä", kMega))},
      {"upper of 1 Mi x ΐ grows threefold", "upper", 1, {T(iotas)}, Text16(iotasUpper)},
      {"upper of 1 Mi x ΐ from UTF-16", "upper", 1, {T16(utf8_to_utf16(iotas))},
       Text16(iotasUpper)},
      {"upper of ΐﬃΰ, each threefold, with a locale", "upper", 2, {T(mixed), T("en")},
       Text16(mixedUpper)},
      {"lower of 1 Mi x İ grows twofold", "lower", 1, {T(repeat("İ", kMega))},
       Text(repeat("i\u0307", kMega))},
      {"regexp over 4 MiB", "regexp", 2, {T("(?s)a.*z"), T("a" + std::string(4 * kMega, '-') + "z")},
       Int(1)},
      // ICU's backtracking stack limit turns a runaway match into an error.
      {"regexp whose backtracking outgrows ICU's stack", "regexp", 2,
       {T("(a|b)*"), T(std::string(2 * kMega, 'a'))},
       Error("ICU error: uregex_matches(): U_REGEX_STACK_OVERFLOW")},
      {"the same regexp on a short subject", "regexp", 2, {T("(a|b)*"), T(std::string(1000, 'a'))},
       Int(1)},
      // Exponential backtracking runs out of the match budget instead.
      {"regexp (a+)+b on 64 a and bc", "regexp", 2, {T("(a+)+b"), T(std::string(64, 'a') + "bc")},
       Error("ICU error: uregex_matches(): U_REGEX_TIME_OUT")},
      {"regexp (a|a?)+b on 64 a and bc, from UTF-16", "regexp", 2,
       {T16(u"(a|a?)+b"), T16(std::u16string(64, u'a') + u"bc")},
       Error("ICU error: uregex_matches(): U_REGEX_TIME_OUT")},
      // And like() has no such shapes left: its worst literal and _ segments
      // against 1 MiB.
      {"like with a 49998-item literal segment against 1 MiB", "like", 2,
       {T("%" + std::string(49997, 'a') + "b%"), T(megabyte_a())}, Int(0)},
      {"like with a 49998-item literal segment matching at the end", "like", 2,
       {T("%" + std::string(49997, 'a') + "b%"), T(megabyte_a() + "B")}, Int(1)},
      {"like with a 25000-item _ segment against 100 KiB", "like", 2,
       {T("%" + repeat("a_", 12499) + "b%"), T(std::string(100 * 1024, 'a'))}, Int(0)},
      // Its worst string: every a starts a partial match that runs to the b.
      {"like with a 25000-item _ segment against 100 KiB of abab", "like", 2,
       {T("%" + repeat("a_", 12499) + "b%"), T(repeat("ab", 51200))}, Int(0)},
      {"like with a 25000-item _ segment matching at the end of abab", "like", 2,
       {T("%" + repeat("a_", 12499) + "b%"), T(repeat("ab", 51200) + "aab")}, Int(1)},
  };
}

// Unpaired surrogates in UTF-16 values: case mapping keeps them, a UTF-8
// reader sees U+FFFD.
std::vector<Hostile> ill_formed_utf16_rows() {
  return {
      {"upper keeps a lone lead surrogate", "upper", 1, {T16(u"a\xD800" u"b")},
       Text16(u"A\xD800" u"B")},
      {"lower keeps a lone trail surrogate", "lower", 2, {T16(u"A\xDC00" u"B"), T("tr")},
       Text16(u"a\xDC00" u"b")},
      {"regexp . matches a lone surrogate", "regexp", 2, {T("."), T16(u"\xDC00")}, Int(1)},
      {"like _ matches a lone surrogate", "like", 2, {T("_"), T16(u"\xD800")}, Int(1)},
  };
}

// For each function variant: a call with its base arguments, and what it
// answers with one argument at a time replaced by an empty text, by NULL and
// by ill-formed UTF-8.
struct EveryPosition {
  const char *function;
  int nArg;
  std::vector<std::string> base;
  Want baseWant;
  std::vector<Want> whenEmpty;
  std::vector<Want> whenNull;
  std::vector<std::pair<std::string, Want>> whenIllFormed;
};

std::vector<EveryPosition> every_position_rows() {
  return {
      {"like", 2, {"a%", "ab"}, Int(1),
       {Int(0), Int(0)},
       {Null(), Null()},
       // 0x80 alone reads as U+0080; a cut-off lead byte ends in the string.
       {{"a\x80%", Int(0)}, {"a\xE2\x82", Int(1)}}},
      {"like", 3, {"a\\%", "a%", "\\"}, Int(1),
       {Int(0), Int(0), Error(kBadEscape)},
       {Null(), Null(), Null()},
       {{"a\\\xC3", Int(0)}, {"a\xE2\x82", Int(0)}, {"\xED\xA0\x80", Error(kBadEscape)}}},
      {"regexp", 2, {".*b", "ab"}, Int(1),
       {Int(0), Int(0)},
       {Null(), Null()},
       // Ill-formed bytes reach ICU as U+FFFD, one per maximal ill-formed part.
       {{"\xFF.*", Int(0)}, {"a\xED\xA0\x80" "b", Int(1)}}},
      {"upper", 1, {"abc"}, Text("ABC"), {Text("")}, {Null()}, {{"a\xFF" "b", Text("A\uFFFDB")}}},
      {"upper", 2, {"i", "tr"}, Text("İ"),
       {Text(""), Text("I")},
       {Null(), Text("I")},
       {{"i\xC0\x80", Text("İ\uFFFD\uFFFD")}, {"\xFF", Text("I")}}},
      {"lower", 1, {"ABC"}, Text("abc"), {Text("")}, {Null()}, {{"A\xFF" "B", Text("a\uFFFDb")}}},
      {"lower", 2, {"I", "tr"}, Text("ı"),
       {Text(""), Text("i")},
       {Null(), Text("i")},
       {{"I\xFF", Text("ı\uFFFD")}, {"\xFF", Text("i")}}},
      {"icu_load_collation", 2, {"de", "x"}, Null(),
       {Null(), Null()},
       {Null(), Null()},
       {{"\xC3", Null()}, {"\xFF", Null()}}},
      {"icu_load_collation", 3, {"de", "x", "primary"}, Null(),
       {Null(), Null(), Error("unknown collation strength \"\"" + kStrengthList)},
       {Null(), Null(), Error("unknown collation strength \"(NULL)\"" + kStrengthList)},
       {{"de\xFF", Null()},
        {"x\xFF", Null()},
        {"\xFFprimary", Error("unknown collation strength \"\xFFprimary\"" + kStrengthList)}}},
  };
}

std::vector<Hostile> expand(const std::vector<EveryPosition> &table) {
  std::vector<Hostile> out;
  for (const EveryPosition &f : table) {
    const std::string prefix = std::string(f.function) + "/" + std::to_string(f.nArg) + " ";
    std::vector<Value> base;
    for (const std::string &a : f.base) base.push_back(T(a));
    out.push_back({prefix + "base", f.function, f.nArg, base, f.baseWant});
    for (size_t i = 0; i < base.size(); i++) {
      const std::string pos = "argument " + std::to_string(i + 1);
      std::vector<Value> args = base;
      args[i] = T("");
      out.push_back({prefix + pos + " empty", f.function, f.nArg, args, f.whenEmpty.at(i)});
      args[i] = kNull;
      out.push_back({prefix + pos + " NULL", f.function, f.nArg, args, f.whenNull.at(i)});
      args[i] = T(f.whenIllFormed.at(i).first);
      out.push_back(
          {prefix + pos + " ill-formed", f.function, f.nArg, args, f.whenIllFormed.at(i).second});
    }
  }
  return out;
}

// Runs the rows through one connection per text representation, so both
// registrations of upper and lower see every row.
void run_rows(const std::vector<Hostile> &rows) {
  for (TextRep rep : {TextRep::Utf8, TextRep::Utf16}) {
    SCOPED_TRACE(rep == TextRep::Utf8 ? "UTF-8 registrations" : "UTF-16 registrations");
    HostStats stats;
    {
      Connection conn;
      ASSERT_TRUE(load_icu(conn));
      conn.set_preferred_text_rep(rep);
      for (const Hostile &row : rows) {
        const CallResult r = conn.call(row.function, row.args);
        EXPECT_TRUE(matches(r, row.want))
            << row.name << ": want " << describe(row.want).substr(0, 200) << ", got "
            << tabulon::describe(r).substr(0, 200);
      }
      conn.close();
      stats = conn.stats();
    }
    expect_all_destroyed(stats);
    EXPECT_EQ(heap_outstanding_blocks(), 0);
  }
}

TEST(HostileInputs, PatternLengthLimit) {
  run_on_small_stack([] { run_rows(limit_rows()); });
}

TEST(HostileInputs, LongAndGrowingTexts) {
  run_on_small_stack([] { run_rows(long_text_rows()); });
}

TEST(HostileInputs, IllFormedUtf16) {
  run_on_small_stack([] { run_rows(ill_formed_utf16_rows()); });
}

TEST(HostileInputs, EmptyNullAndIllFormedInEveryArgument) {
  run_on_small_stack([] { run_rows(expand(every_position_rows())); });
}

// The compare callback gets whatever texts the host sorts: ill-formed UTF-8
// arrives as U+FFFD, unpaired surrogates as they are.
TEST(HostileInputs, CollationComparesIllFormedTexts) {
  run_on_small_stack([] {
    struct Pair {
      const char *name;
      Value left, right;
    };
    const std::vector<Pair> pairs = {
        {"two ill-formed bytes, both U+FFFD", T("\xFF"), T("\xFE")},
        {"cut-off lead against U+FFFD", T("a\xE2\x82"), T("a\uFFFD")},
        {"lone lead against lone trail surrogate", T16(u"\xD800"), T16(u"\xDC00")},
        {"lone surrogate against empty", T16(u"x\xD800"), T("")},
        {"embedded U+0000", T16(std::u16string(u"a\0b", 3)), T16(std::u16string(u"a\0c", 3))},
    };
    Connection conn;
    ASSERT_TRUE(load_icu(conn));
    for (const char *strength : {"primary", "identical"}) {
      SCOPED_TRACE(strength);
      ASSERT_TRUE(conn.call("icu_load_collation", {T("en"), T("h"), T(strength)}).is_null());
      for (const Pair &p : pairs) {
        int forward = 99, backward = 99, self = 99;
        ASSERT_TRUE(conn.compare("h", p.left, p.right, &forward)) << p.name;
        ASSERT_TRUE(conn.compare("h", p.right, p.left, &backward)) << p.name;
        ASSERT_TRUE(conn.compare("h", p.left, p.left, &self)) << p.name;
        EXPECT_TRUE(forward >= -1 && forward <= 1) << p.name << ": " << forward;
        EXPECT_EQ(backward, -forward) << p.name;
        EXPECT_EQ(self, 0) << p.name;
      }
      int r = 99;
      ASSERT_TRUE(conn.compare("h", T("\xFF"), T("\xFE"), &r));
      EXPECT_EQ(r, 0) << "both sides are U+FFFD";
      ASSERT_TRUE(conn.compare("h", T16(std::u16string(u"a\0b", 3)), T16(std::u16string(u"a\0c", 3)), &r));
      EXPECT_EQ(r, -1) << "texts go by length, past an embedded U+0000";
    }
    expect_closed_clean(conn);
  });
}

}  // namespace
}  // namespace tabulon::test_support
