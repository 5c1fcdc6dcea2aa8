/*
 * Runs SQL scalar functions directly through their definition table, without parsing any SQL. A
 * row names a function, its arguments and the expected answer as a string. Call looks up the
 * definition by name and argument count, runs it and renders the outcome as such a string, so
 * values, NULL and errors can all be compared the same way. The last test instead checks where the
 * answer's bytes lie in memory.
 */
#include "sql/function/scalar_functions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using tabulon::sql::ValueType;
using tabulon::sql::BuiltinArg;
using tabulon::sql::BuiltinCall;
using tabulon::sql::BuiltinDef;
using tabulon::sql::BuiltinResult;
using tabulon::sql::BuiltinState;

// Owns the bytes of a text argument, so a view into them stays valid as long as the row does. Only
// the field that matches type carries a value; the other stays 0 or empty.
struct Arg {
  ValueType type;
  int64_t integer;
  std::string text;
};
Arg N() { return {ValueType::Null, 0, ""}; }
Arg I(int64_t v) { return {ValueType::Integer, v, ""}; }
// Taking a std::string lets a literal with the s suffix keep an embedded NUL: "a\0b"s arrives as
// three bytes, where a plain literal would end after the a.
Arg T(std::string s) { return {ValueType::Text, 0, std::move(s)}; }

// Returns the first entry whose name matches and whose range admits nArgs, or null if there is
// none. A name with the wrong argument count is therefore not found at all, as with coalesce('a').
const BuiltinDef *Find(const std::string &name, int nArgs) {
  size_t count = 0;
  const BuiltinDef *defs = tabulon::sql::scalar_functions(&count);
  for (size_t i = 0; i < count; ++i) {
    const BuiltinDef &d = defs[i];
    // A negative maxArgs means there is no upper limit.
    if (name == d.name && nArgs >= d.minArgs && (d.maxArgs < 0 || nArgs <= d.maxArgs)) return &d;
  }
  return nullptr;
}

// The answer as NULL, 12, 'text' or "error: ...", and whether a text answer
// views one of the arguments' bytes.
struct Answer {
  std::string shown;
  bool viewsArgument = false;
};

// Runs one function and renders its outcome. The text is copied into the Answer, so nothing
// returned depends on the locals here. The early returns leave viewsArgument false.
Answer Call(const std::string &name, const std::vector<Arg> &args) {
  const int nArgs = static_cast<int>(args.size());
  const BuiltinDef *def = Find(name, nArgs);
  if (def == nullptr) return {"no such function"};
  std::vector<BuiltinArg> views;
  for (const Arg &a : args) views.push_back({a.type, a.integer, a.text, nullptr});
  // Starts out null for each call, so nothing kept in it carries over from one row to the next.
  std::unique_ptr<BuiltinState> state;
  BuiltinResult result;
  // The pointer is taken only after the loop above, because push_back may move the elements. The
  // function's answer is read back from result.
  BuiltinCall call{state, views.data(), nArgs, result};
  def->fn(call);
  // An error takes precedence over whatever type the result holds.
  if (!result.error.empty()) return {"error: " + result.error};
  switch (result.type) {
    case ValueType::Null: return {"NULL"};
    case ValueType::Integer: return {std::to_string(result.integer)};
    case ValueType::Real: {
      char buf[tabulon::sql::kRealChars];
      return {std::string(buf, tabulon::sql::format_real(result.real, buf))};
    }
    // Text leaves the switch because it still needs the check against the arguments below.
    case ValueType::Text: break;
  }
  Answer answer{"'" + std::string(result.text) + "'"};
  for (const Arg &a : args) {
    const char *b = a.text.data();
    // Both ends are inclusive, so an empty answer at the very end of an argument still counts as a
    // view. The type test keeps the empty text of NULL and integer arguments from matching.
    if (a.type == ValueType::Text && result.text.data() >= b &&
        result.text.data() + result.text.size() <= b + a.text.size()) {
      answer.viewsArgument = true;
    }
  }
  return answer;
}

// For the test of views, expected is left empty and not compared.
struct Row {
  const char *fn;
  std::vector<Arg> args;
  std::string expected;
};

// Renders a row as a call, such as substr('abcde', 2), to identify it in a failure message.
std::string Describe(const Row &r) {
  std::string s = std::string(r.fn) + "(";
  for (size_t i = 0; i < r.args.size(); ++i) {
    const Arg &a = r.args[i];
    if (i) s += ", ";
    s += a.type == ValueType::Null      ? "NULL"
         : a.type == ValueType::Integer ? std::to_string(a.integer)
                                        : "'" + a.text + "'";
  }
  return s + ")";
}

// EXPECT_EQ does not stop the loop, so one run reports all the failing rows.
void Check(const std::vector<Row> &rows) {
  for (const Row &r : rows) EXPECT_EQ(Call(r.fn, r.args).shown, r.expected) << Describe(r);
}

// Has no positive counterpart in int64_t, which is why abs of it must be an error while abs(kMin +
// 1) is kMax.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Integers are measured by their decimal text, sign included, so -12 has length 3. 'straße' has 6
// characters but 7 octets, since ß takes two bytes.
TEST(ScalarFunctions, LengthsCountCharacters) {
  Check({
      {"length", {T("")}, "0"},
      {"length", {T("straße")}, "6"},
      {"length", {T("a😀b")}, "3"},
      {"length", {T("0123456789abcdefä")}, "17"},
      {"length", {I(-12)}, "3"},
      {"length", {N()}, "NULL"},
      {"length", {T("a\0b"s)}, "3"},
      // Ill-formed: a lone continuation byte, a cut-off sequence (one
      // character for its valid start), a surrogate's encoding (each byte).
      {"length", {T("\x80")}, "1"},
      {"length", {T("\xE2\x82")}, "1"},
      {"length", {T("\xE2\x82z")}, "2"},
      {"length", {T("\xED\xA0\x80")}, "3"},
      {"length", {T("\xF0\x9F\x98")}, "1"},
      {"length", {T("\xC0\xAF")}, "2"},
      {"length", {T("\xFF\xFE")}, "2"},
      {"octet_length", {T("straße")}, "7"},
      {"octet_length", {I(100)}, "3"},
      {"octet_length", {N()}, "NULL"},
  });
}

// Positions start at 1, and 0 is the empty place before the first character: (0, 2) covers places
// 0 and 1 and gives 'a'. A negative start counts from the end, so -7 in five characters is place
// -1, and length 3 reaches only 'a'. A negative length takes the characters before the start: (4,
// -2) gives 'bc'. The extreme rows need arithmetic that neither wraps nor clamps too early: kMin
// becomes place kMin + 6, and adding kMax ends just before place 5, giving 'abcd'.
TEST(ScalarFunctions, Substr) {
  Check({
      {"substr", {T("abcde"), I(2)}, "'bcde'"},
      {"substr", {T("abcde"), I(2), I(2)}, "'bc'"},
      {"substr", {T("abcde"), I(1), I(0)}, "''"},
      {"substr", {T("abcde"), I(0)}, "'abcde'"},
      {"substr", {T("abcde"), I(0), I(2)}, "'a'"},
      {"substr", {T("abcde"), I(0), I(1)}, "''"},
      {"substr", {T("abcde"), I(-2)}, "'de'"},
      {"substr", {T("abcde"), I(-2), I(1)}, "'d'"},
      {"substr", {T("abcde"), I(-7), I(3)}, "'a'"},
      {"substr", {T("abcde"), I(4), I(-2)}, "'bc'"},
      {"substr", {T("abcde"), I(-1), I(-2)}, "'cd'"},
      {"substr", {T("abcde"), I(2), I(-5)}, "'a'"},
      {"substr", {T("abcde"), I(6)}, "''"},
      {"substr", {T("abcde"), I(3), I(100)}, "'cde'"},
      {"substr", {T("abcde"), I(kMax)}, "''"},
      {"substr", {T("abcde"), I(kMin), I(kMax)}, "'abcd'"},
      {"substr", {T("abcde"), I(kMax), I(kMin)}, "'abcde'"},
      {"substr", {T("abcde"), I(2), I(kMin)}, "'a'"},
      {"substr", {T("abcde"), I(kMin)}, "'abcde'"},
      {"substr", {T("straße"), I(5), I(2)}, "'ße'"},
      {"substr", {T("a😀b"), I(-2), I(1)}, "'😀'"},
      {"substr", {T("a\xE2\x82z"), I(2), I(1)}, "'\xE2\x82'"},
      {"substr", {T("a\xE2\x82z"), I(3)}, "'z'"},
      {"substr", {I(12345), I(2), I(3)}, "'234'"},
      {"substr", {T("abcde"), T("2"), T(" 2x")}, "'bc'"},
      {"substr", {N(), I(1)}, "NULL"},
      {"substr", {T("abc"), N()}, "NULL"},
      {"substr", {T("abc"), I(1), N()}, "NULL"},
  });
}

// The second argument is a set of characters in any order, not a string to match; without it only
// spaces go, so tabs stay. The literals "\xC3" "a" are split because a is a hex digit and would
// otherwise be read as part of the escape.
TEST(ScalarFunctions, Trim) {
  Check({
      {"trim", {T("  a b  ")}, "'a b'"},
      {"ltrim", {T("  a b  ")}, "'a b  '"},
      {"rtrim", {T("  a b  ")}, "'  a b'"},
      {"trim", {T("\ta\t")}, "'\ta\t'"},
      {"trim", {T("    ")}, "''"},
      {"trim", {T("xyaxy"), T("yx")}, "'a'"},
      {"trim", {T("abc"), T("")}, "'abc'"},
      {"trim", {T("äöaöä"), T("ä")}, "'öaö'"},
      {"rtrim", {T("aßßä"), T("äß")}, "'a'"},
      {"ltrim", {T("ßaß"), T("ß")}, "'aß'"},
      // A set member is a whole character: the byte C3 of ä is no match
      // for the ill-formed byte C3 on its own, nor the reverse.
      {"trim", {T("\xC3" "a\xC3"), T("ä")}, "'\xC3" "a\xC3'"},
      {"rtrim", {T("ä"), T("\xC3")}, "'ä'"},
      {"rtrim", {T("a\xC3"), T("\xC3")}, "'a'"},
      {"trim", {I(1001), T("1")}, "'00'"},
      {"trim", {N()}, "NULL"},
      {"trim", {T("a"), N()}, "NULL"},
  });
}

// Matches are taken from the left without overlap: in 'aaa' the first 'aa' becomes 'b' and the
// remaining a stays, giving 'ba'. An empty pattern leaves replace's text unchanged, yet instr
// finds it at 1. instr counts characters, not bytes, so the cut-off sequence before z counts as
// one and z is at 2.
TEST(ScalarFunctions, ReplaceAndInstr) {
  Check({
      {"replace", {T("a-b-c"), T("-"), T("+")}, "'a+b+c'"},
      {"replace", {T("aaa"), T("aa"), T("b")}, "'ba'"},
      {"replace", {T("abc"), T(""), T("x")}, "'abc'"},
      {"replace", {T("abc"), T("abc"), T("")}, "''"},
      {"replace", {T("abc"), T("z"), T("y")}, "'abc'"},
      {"replace", {T("Straße"), T("ß"), T("ss")}, "'Strasse'"},
      {"replace", {I(1001), I(0), T("x")}, "'1xx1'"},
      {"replace", {N(), T("a"), T("b")}, "NULL"},
      {"replace", {T("a"), T("a"), N()}, "NULL"},
      {"instr", {T("abcabc"), T("c")}, "3"},
      {"instr", {T("straße"), T("e")}, "6"},
      {"instr", {T("abc"), T("")}, "1"},
      {"instr", {T("abc"), T("d")}, "0"},
      {"instr", {T(""), T("a")}, "0"},
      {"instr", {T("\xE2\x82z"), T("z")}, "2"},
      {"instr", {I(12345), I(34)}, "3"},
      {"instr", {N(), T("a")}, "NULL"},
      {"instr", {T("a"), N()}, "NULL"},
  });
}

// nullif does not convert between types, so 1 and '1' differ. abs reads the leading number of a
// text, 0 if there is none, and clamps it to the int64_t range: twenty nines give kMax, but their
// negative clamps to kMin and so fails with the overflow error.
TEST(ScalarFunctions, NullHandlingTypeofAbs) {
  Check({
      {"coalesce", {N(), T("b"), T("c")}, "'b'"},
      {"coalesce", {N(), N()}, "NULL"},
      {"coalesce", {N(), N(), N(), I(4)}, "4"},
      {"coalesce", {T("a")}, "no such function"},
      {"ifnull", {N(), I(2)}, "2"},
      {"ifnull", {I(1), I(2)}, "1"},
      {"ifnull", {N(), N()}, "NULL"},
      {"nullif", {I(1), I(1)}, "NULL"},
      {"nullif", {I(1), I(2)}, "1"},
      {"nullif", {T("a"), T("a")}, "NULL"},
      {"nullif", {T("a"), T("A")}, "'a'"},
      {"nullif", {I(1), T("1")}, "1"},
      {"nullif", {T("a"), N()}, "'a'"},
      {"nullif", {N(), T("a")}, "NULL"},
      {"typeof", {N()}, "'null'"},
      {"typeof", {I(0)}, "'integer'"},
      {"typeof", {T("")}, "'text'"},
      {"abs", {I(-5)}, "5"},
      {"abs", {I(5)}, "5"},
      {"abs", {I(kMax)}, std::to_string(kMax)},
      {"abs", {I(kMin + 1)}, std::to_string(kMax)},
      {"abs", {I(kMin)}, "error: integer overflow in abs()"},
      {"abs", {T(" -12abc")}, "12"},
      {"abs", {T("+7")}, "7"},
      {"abs", {T("abc")}, "0"},
      {"abs", {T("")}, "0"},
      {"abs", {T("99999999999999999999")}, std::to_string(kMax)},
      {"abs", {T("-9223372036854775807")}, std::to_string(kMax)},
      {"abs", {T("-9223372036854775808")}, "error: integer overflow in abs()"},
      {"abs", {T("-99999999999999999999")}, "error: integer overflow in abs()"},
      {"abs", {N()}, "NULL"},
  });
}

// Covers answers that are a piece of an argument or the whole of it, such as replace without a
// match. The substr row starting at 9 lies past the end of 'abcdef', and even its empty answer
// must point into the argument.
TEST(ScalarFunctions, AnswersViewTheirArgumentsWithoutCopying) {
  const Row rows[] = {
      {"trim", {T("  abc  ")}, ""},
      {"rtrim", {T("abc  ")}, ""},
      {"substr", {T("abcdef"), I(2), I(3)}, ""},
      {"substr", {T("abcdef"), I(9)}, ""},
      {"replace", {T("abc"), T("z"), T("y")}, ""},
      {"coalesce", {N(), T("abc")}, ""},
      {"nullif", {T("abc"), T("b")}, ""},
  };
  for (const Row &r : rows) EXPECT_TRUE(Call(r.fn, r.args).viewsArgument) << Describe(r);
}

}  // namespace
