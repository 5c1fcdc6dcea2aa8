// regexp() against ICU itself. The module answers some rows from the
// pattern's source alone (a literal every match needs is missing, or a
// pattern of literals and .* over a single-line subject); every answer must
// be the one ICU gives when opened the same way, with the same time limit.
// Rows where ICU runs out of its budget may be answered by the module
// instead: that is the point of answering them without ICU.
#include <gtest/gtest.h>
#include <unicode/uregex.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/call_result.h"
#include "engine/connection.h"
#include "engine/value.h"
#include "test_support.h"

namespace {

using tabulon::CallResult;
using tabulon::ResultKind;
using tabulon::Statement;
using tabulon::Value;

// What ICU answers: an open error, a match error, or the match itself.
struct Oracle {
  UErrorCode openStatus = U_ZERO_ERROR;
  UErrorCode matchStatus = U_ZERO_ERROR;
  bool match = false;
};

// Opens the pattern as the module does: NUL-terminated, no flags.
struct IcuPattern {
  explicit IcuPattern(const std::u16string &pattern) {
    expr = uregex_open(reinterpret_cast<const UChar *>(pattern.c_str()), -1, 0, nullptr, &status);
  }
  ~IcuPattern() { uregex_close(expr); }
  IcuPattern(const IcuPattern &) = delete;
  IcuPattern &operator=(const IcuPattern &) = delete;

  // The module's budget: 1,000 units plus one per 100 UTF-16 units.
  Oracle Match(const std::u16string &subject) const {
    Oracle o;
    o.openStatus = status;
    if (U_FAILURE(status)) return o;
    UErrorCode s = U_ZERO_ERROR;
    uregex_setTimeLimit(expr, 1000 + static_cast<int32_t>(subject.size()) / 100, &s);
    uregex_setText(expr, reinterpret_cast<const UChar *>(subject.c_str()), -1, &s);
    o.match = uregex_matches(expr, 0, &s);
    o.matchStatus = s;
    return o;
  }

  UErrorCode status = U_ZERO_ERROR;
  URegularExpression *expr = nullptr;
};

std::string Show(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// Tallies of one run, so that a run that stops exercising a path shows it.
struct Tally {
  long pairs = 0;
  long matched = 0;
  long openErrors = 0;
  long oracleErrors = 0;
  long answeredPastBudget = 0;
};

class RegexpDifferential : public tabulon::test_support::IcuTest<> {
 protected:
  // Runs one pattern over its subjects at one call site (so the cached
  // object serves every row), in UTF-16 or UTF-8 values, and checks each
  // answer against ICU's.
  void Check(const std::u16string &pattern, const std::vector<std::u16string> &subjects,
             bool utf16Values, Tally &tally) {
    // A UTF-8 value reaches the module as the host converts it.
    const std::u16string seen =
        utf16Values ? pattern : tabulon::utf8_to_utf16(tabulon::utf16_to_utf8(pattern));
    IcuPattern icu(seen);
    Statement stmt(conn_);
    const int site = stmt.add_call_site("regexp", 2);
    ASSERT_GE(site, 0);
    const Value pat = utf16Values ? Value::text16(pattern) : Value::text(tabulon::utf16_to_utf8(pattern));
    for (const std::u16string &raw : subjects) {
      const std::u16string subject =
          utf16Values ? raw : tabulon::utf8_to_utf16(tabulon::utf16_to_utf8(raw));
      const Value subj = utf16Values ? Value::text16(subject) : Value::text(tabulon::utf16_to_utf8(raw));
      const CallResult got = stmt.call(site, {pat, subj});
      const Oracle want = icu.Match(subject);
      tally.pairs++;
      const std::string where = "pattern " + Show(pattern) + " subject " + Show(subject) +
                                (utf16Values ? " (UTF-16)" : " (UTF-8)") + ": got " +
                                tabulon::describe(got);
      if (U_FAILURE(want.openStatus)) {
        tally.openErrors++;
        ASSERT_EQ(got.kind, ResultKind::Error) << where;
        ASSERT_EQ(got.error, std::string("ICU error: uregex_open(): ") + u_errorName(want.openStatus))
            << where;
      } else if (U_FAILURE(want.matchStatus)) {
        tally.oracleErrors++;
        if (got.kind == ResultKind::Integer) {
          tally.answeredPastBudget++;
        } else {
          ASSERT_EQ(got.error, std::string("ICU error: uregex_matches(): ") + u_errorName(want.matchStatus))
              << where;
        }
      } else {
        ASSERT_EQ(got.kind, ResultKind::Integer) << where;
        ASSERT_EQ(got.integer, want.match ? 1 : 0) << where << ", ICU " << want.match;
        tally.matched += want.match ? 1 : 0;
      }
    }
  }
};

// ---- Hand-picked patterns and subjects -------------------------------------------

// The patterns of the regexp() tables, and the shapes where a reading of the
// source could go wrong: flags, escapes that are not literals, sets, line
// terminators and CR LF, U+0000, surrogates, the .*-and-literals shapes.
const char16_t *const kPatterns[] = {
    // From the function's own tables.
    u"b", u"ab", u"bc", u".*b.*", u"", u"a*", u"ABC", u"(?i)ABC", u"a.b", u"(?s)a.b",
    u"(?x) a b c  # spaces and comment", u"\\p{L}+", u"\\p{Lu}\\p{Ll}+", u".", u"..", u"\\X",
    u"(?w)a\\b", u"[a-z]+[0-9]*[02468]", u"(a+)+b", u"(a|aa)+b", u"(a|a?)+b", u"(a*)*b",
    u"((a|b)+)+c", u"(x+x+)+y", u"(?s).*.*=.*", u"(?s).*needle.*", u"(?s).*(\\w+)@(\\w+)\\.com.*",
    u"a(", u"[a", u"a{2,1}", u"\\p{Foo}", u"*", u"\\",
    // Case-insensitive matching folds fully, in every scope.
    u"(?i)straße", u"(?i).*STRASSE.*", u"(?i:ß)", u"a(?i)b|c", u"(a(?i)b)c", u"(?i)(?-i)a",
    u"(?-i:a)(?i)b", u"x(?i:y)z", u".*(?i)error.*",
    // Syntax the reader must not misread.
    u"(?x)a b", u"(?x:a b)c", u"(?#comment)abc", u"\\Qa.b\\E", u"a\\Q*\\E", u"\\Qab",
    u"(ab)\\1", u"(a)(b)\\2\\1", u"(?<n>a)\\k<n>", u"\\N{LATIN SMALL LETTER SHARP S}",
    u"\\x{DF}", u"\\xdf", u"\\u00DF", u"\\0101", u"\\cA", u"[]a]", u"[^]a]", u"[a\\]]b", u"[[a]b]c",
    u"[\\p{L}&&[^a]]b", u"[[:alpha:]]x", u"a{2}", u"a{2,}b", u"(ab){0}c", u"x{0}y", u"a{,2}",
    u"a]", u"a}", u"{", u"a{1", u"^abc$", u"\\babc\\b", u"abc|def", u"(abc|def)ghi", u"a|", u"|a",
    u"()", u"a++b", u"(?>a+)b", u"(?<=a)b", u"a(?=b)b", u"(?!a)b", u"a(?<!a)b", u"\\Aab\\z",
    u"ab\\Z", u"a\\Rb", u"a\\tb", u"\\e\\a\\f", u"a\\.b", u"a\\-b", u"\\😀", u"straße|strasse",
    u".*stra(ß|ss)e.*", u"(?:ab|cd)+", u"(ab)?c", u"(ab)*c", u"colou?r", u"[ab]c",
    // Line terminators, literal and escaped; CR LF under (?s).
    u".*\\n.*", u"(?s).*\\n.*", u"(?s).*\\r.*", u"(?s).*\r\n.*", u".*\u2028.*", u"(?s).*a.*",
    u"(?d).*a.*", u"(?m)^a$", u"(?m).*a.*", u"(?s)a\\nb", u"a\nb",
    // Literals and .* only.
    u".*a.*", u".*foo.*bar.*", u"foo.*", u".*foo", u"foo", u"foo.*bar", u"fo.*oo", u".*?a.*?",
    u".*+a.*", u".*a.*+", u".*é.*", u".*😀.*", u"(?s).*ERROR.*timeout.*", u".*a.*a.*a.*",
    u"(?s)(?m).*x.*", u"(?w).*b.*", u".*\\..*", u".**", u".*a*", u".*a?.*",
    // .*X.* searched for X: the shapes that are it and those that only look like it.
    u".*\\p{Lu}\\p{Ll}+\\p{Lu}.*", u".*[0-9]{2}-[a-z].*?", u".*?(a|b)c.*", u".*a|b.*", u".*x|y",
    u".*(?<=a)b.*", u".*a(?=b).*", u".*\\bab\\b.*", u"(?w).*\\bb\\b.*", u".*a\\.*", u".*[.*].*",
    u".*[]a].*", u".*[^]a]b.*", u".*a$.*", u".*^a.*", u"(?m).*^b.*", u".*\\Ga.*", u"(?i).*S\\w.*",
    u".*(?i)ab.*", u".*(a)\\1.*", u".*+[ab].*", u".*[ab].*+", u".*[ab]", u"[ab].*", u".*(?:a.*).*",
    u"(?s).*\\w\\n?\\w.*", u".*a?.*", u".*(?>a+)b.*", u".*(a+)+b.*", u".*\\x{E9}.*",
    // A lone surrogate in the pattern.
    u".*\xD83D.*", u"\xDE00", u"a\xD83D",
};

const char16_t *const kSubjects[] = {
    u"", u"a", u"b", u"ab", u"abc", u"ABC", u"aBc", u"aB", u"c", u"aa", u"aab", u"x",
    u"straße", u"STRASSE", u"strasse", u"ß", u"SS", u"xyz", u"xYz", u"ERROR", u"error",
    u"a.b", u"a*", u"abab", u"ababab", u"aa", u"aaab", u"abcd", u"def", u"defghi", u"abcghi",
    u"xy", u"colour", u"color", u"ac", u"bc", u"e\u0301", u"é", u"😀", u"\xD83D", u"\xDE00",
    u"x\xD83Dy", u"a\xD83D", u"foobar", u"barfoo", u"fooXbar", u"foo", u"xfoo", u"foox", u"fobar",
    u"fooo", u"foo\nbar", u"foo\r\nbar", u"a\nb", u"a\r\nb", u"\r\n", u"\n", u"\r", u"a\rb",
    u"a\u2028b", u"x\u0085a", u"a\u2029", u"\u000b", u"a\u000cb", u"a\tb", u"\x1b\x07\x0c",
    u"ERROR at 12: timeout", u"ERROR only", u"timeout then ERROR", u"ERROR\ntimeout",
    u"aaaaaaaaaaaabc", u"needle",
    u"a@b.com", u"x=y", u"=", u"Ωμέγα", u"Ωμε\u0301γα", u"a-b", u"]", u"a]", u"]a", u"aa]",
    u"ab]b", u"[ab]c", u"bc", u"ac", u"a\x01", u"\x01", u"abcabc",
};

TEST_F(RegexpDifferential, HandPickedPairs) {
  std::vector<std::u16string> subjects(std::begin(kSubjects), std::end(kSubjects));
  // U+0000 ends the subject for ICU; the prefilter must stop there too.
  for (const char16_t *s : {u"a", u"b", u"foo", u"foobar", u"a.b"}) {
    subjects.push_back(std::u16string(s) + u'\0' + u"foobar");
    subjects.push_back(std::u16string(u"x") + u'\0' + s);
  }
  Tally tally;
  for (const char16_t *p : kPatterns) {
    for (bool utf16 : {true, false}) {
      SCOPED_TRACE(Show(p));
      Check(p, subjects, utf16, tally);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(tally.matched, 100);
}

// Rows past ICU's budget (or its backtracking memory) that the source
// answers: a literal is missing, or the .*-and-literals shape settles it.
// ICU must fail on each here, or the row shows nothing.
TEST_F(RegexpDifferential, PastTheBudget) {
  std::u16string log;
  for (int i = 0; log.size() < 50000; i++) {
    log += u"2027-01-02 12:00:" + tabulon::utf8_to_utf16(std::to_string(i % 60)) +
           (i % 5 != 0 ? u" ERROR disk quota exceeded\n" : u" INFO request served in 3 ms\n");
  }
  std::u16string line = u"B";
  while (line.size() < 40000) line += u"A x ";
  struct Row {
    const char16_t *pattern;
    std::u16string subject;
    int64_t answer;
  } rows[] = {
      {u"(a+)+b", std::u16string(40, u'a'), 0},
      {u"(?s).*ERROR.*timeout.*", log, 0},
      {u".*A.*B.*", line, 0},
      // ICU overflows its stack on the empty loop; the missing @ answers first.
      {u"^++@^", u"", 0},
  };
  Tally tally;
  for (const Row &row : rows) {
    SCOPED_TRACE(Show(row.pattern));
    IcuPattern icu(row.pattern);
    const UErrorCode icuStatus = icu.Match(row.subject).matchStatus;
    EXPECT_TRUE(icuStatus == U_REGEX_TIME_OUT || icuStatus == U_REGEX_STACK_OVERFLOW) << u_errorName(icuStatus);
    const CallResult got = conn_.call("regexp", {Value::text16(row.pattern), Value::text16(row.subject)});
    ASSERT_EQ(got.kind, ResultKind::Integer) << tabulon::describe(got);
    EXPECT_EQ(got.integer, row.answer);
  }
}

// What the reading of a pattern takes as required. Each pattern is the
// runaway (a+)+ and then a piece naming z, over 30 a and "cc", which hold
// no z: when the piece makes z required, the row is answered 0 at once;
// when it does not, ICU runs into its budget.
TEST_F(RegexpDifferential, WhatEveryMatchNeeds) {
  const std::u16string subject = std::u16string(30, u'a') + u"cc";
  const std::string kTimeOut = "ICU error: uregex_matches(): U_REGEX_TIME_OUT";
  struct Row {
    const char16_t *piece;
    bool required;
  } rows[] = {
      {u"zz", true}, {u"z+", true}, {u"z{2,}", true}, {u"z{1,3}?", true}, {u"(z|y)", true},
      {u"(?:zq|y.*)", true}, {u"(?>z)", true}, {u"(?<n>z)", true}, {u"c\\nz", true},
      {u"\\z", false},  // an anchor, not a literal
      {u"(?s)z", true}, {u"(?m:z)", true}, {u"\\bz(?=c)", true}, {u"(?i)c(?-i)z", true},
      {u"z?", false}, {u"z{0,3}", false}, {u"(?i:z)", false}, {u"(z|.)", false},
      {u"\\Qz\\E", false}, {u"(?=z)", false},
  };
  for (const Row &row : rows) {
    const std::u16string pattern = u"(a+)+" + std::u16string(row.piece);
    SCOPED_TRACE(Show(pattern));
    const CallResult got = conn_.call("regexp", {Value::text16(pattern), Value::text16(subject)});
    if (row.required) {
      ASSERT_EQ(got.kind, ResultKind::Integer) << tabulon::describe(got);
      EXPECT_EQ(got.integer, 0);
    } else {
      EXPECT_EQ(got.error, kTimeOut) << tabulon::describe(got);
    }
  }
}

// ---- A random grammar ------------------------------------------------------------

// Builds a pattern and, beside it, strings it is likely to match, so that
// subjects hold the pattern's literals about as often as not.
class Grammar {
 public:
  explicit Grammar(uint32_t seed) : rng_(seed) {}

  struct Piece {
    std::u16string pattern;
    std::function<std::u16string(std::mt19937 &)> sample;
    bool zeroWidth = false;  // takes a quantifier only as ICU's oddity
  };

  // One pattern and its sampler.
  Piece Pattern() {
    groups_ = 0;
    named_ = 0;
    Piece body = Alternation(0, false);
    switch (Pick(8)) {
      case 0:
      case 1:
        return Wrap(u".*", body, u".*");
      case 2:
        return Wrap(u"(?s).*", body, u".*");
      case 3:
        return Chain();
      default:
        return body;
    }
  }

  // A word of the alphabet, with non-ASCII and line terminators.
  std::u16string Word() {
    static const char16_t *const kWords[] = {
        u"a", u"b", u"c", u"ab", u"abc", u"ß", u"ss", u"SS", u"é", u"e\u0301", u"Ω", u"αβ",
        u"😀", u"\n", u"\r", u"\r\n", u"\u2028", u"\u0085", u" ", u"-", u".", u"ERROR", u"x",
        u"A", u"straße", u"1", u"=",
    };
    return kWords[Pick(std::size(kWords))];
  }

  std::mt19937 &rng() { return rng_; }

 private:
  size_t Pick(size_t n) { return rng_() % n; }

  static Piece Wrap(const std::u16string &before, const Piece &p, const std::u16string &after) {
    auto sample = p.sample;
    return {before + p.pattern + after, [sample](std::mt19937 &r) {
              std::u16string s = sample(r);
              if (r() % 3 == 0) s = u"x" + s;
              if (r() % 3 == 0) s += u"y";
              return s;
            }};
  }

  // .*L1.*L2.* and its anchored forms, the shapes answered without ICU.
  Piece Chain() {
    const size_t n = 1 + Pick(3);
    std::vector<std::u16string> lits;
    std::u16string pattern = Pick(3) == 0 ? u"" : u".*";
    for (size_t i = 0; i < n; i++) {
      std::u16string lit;
      pattern += LiteralText(&lit);
      lits.push_back(lit);
      if (i + 1 < n || Pick(3) != 0) pattern += Pick(4) == 0 ? u".*?" : u".*";
    }
    if (Pick(6) == 0) pattern = u"(?s)" + pattern;
    return {pattern, [lits](std::mt19937 &r) {
              std::u16string s;
              for (const std::u16string &l : lits) {
                if (r() % 2) s += u"ab";
                s += l;
              }
              if (r() % 2) s += u"b";
              return s;
            }};
  }

  // A literal string, written in one of the ways ICU reads as literal text.
  std::u16string LiteralText(std::u16string *text) {
    const std::u16string w = Word();
    *text = w;
    if (w == u"ß" && Pick(3) == 0) {
      static const char16_t *const kSharpS[] = {u"\\x{DF}", u"\\u00DF", u"\\N{LATIN SMALL LETTER SHARP S}",
                                                u"\\xdf"};
      return kSharpS[Pick(4)];
    }
    if (Pick(10) == 0) return u"\\Q" + w + u"\\E";
    std::u16string out;
    for (char16_t c : w) {
      if (c == '\n' && Pick(2)) {
        out += u"\\n";
      } else if (c == '\r' && Pick(2)) {
        out += u"\\r";
      } else if (std::u16string_view(u"\\^$.|?*+()[]{}").find(c) != std::u16string_view::npos) {
        out += u'\\';
        out += c;
      } else {
        out += c;
      }
    }
    return out;
  }

  Piece Alternation(int depth, bool inQuantifier) {
    if (depth < 3 && Pick(5) == 0) {
      std::vector<Piece> branches;
      const size_t n = 2 + Pick(2);
      std::u16string pattern;
      for (size_t i = 0; i < n; i++) {
        branches.push_back(Sequence(depth, inQuantifier));
        pattern += (i ? u"|" : u"") + branches.back().pattern;
      }
      return {pattern, [branches](std::mt19937 &r) { return branches[r() % branches.size()].sample(r); }};
    }
    return Sequence(depth, inQuantifier);
  }

  Piece Sequence(int depth, bool inQuantifier) {
    const size_t n = 1 + Pick(depth == 0 ? 4 : 2);
    std::vector<Piece> items;
    std::u16string pattern;
    for (size_t i = 0; i < n; i++) {
      items.push_back(Quantified(depth, inQuantifier));
      pattern += items.back().pattern;
    }
    return {pattern, [items](std::mt19937 &r) {
              std::u16string s;
              for (const Piece &p : items) s += p.sample(r);
              return s;
            }};
  }

  // An atom with perhaps a quantifier. Nothing is quantified inside an
  // unbounded repetition or a look-behind (inQuantifier), so that few
  // matches run into the budget and look-behinds stay bounded.
  Piece Quantified(int depth, bool inQuantifier) {
    const size_t q = Pick(10);
    if (q >= 6 || inQuantifier) return Atom(depth, inQuantifier);
    static const char16_t *const kBounded[] = {u"?", u"{0,2}", u"{2}", u"{1,2}", u"{0}", u"{1}"};
    static const char16_t *const kUnbounded[] = {u"*", u"+", u"{1,}", u"{2,}"};
    // ICU repeats an unbounded loop that matched "" until the budget runs
    // out, so only atoms that consume get one.
    const bool unbounded = Pick(2) == 0;
    Piece atom = unbounded ? ConsumingAtom() : Atom(depth, false);
    if (atom.zeroWidth && Pick(10) != 0) return atom;
    std::u16string quant = unbounded ? kUnbounded[Pick(4)] : kBounded[Pick(6)];
    size_t lo = 0, hi = 1;
    if (quant == u"+" || quant == u"{1,}" || quant == u"{1,2}") lo = 1, hi = 2;
    if (quant == u"{2}" || quant == u"{2,}") lo = 2, hi = 2;
    if (quant == u"*" || quant == u"{0,2}") hi = 2;
    if (quant == u"{0}") hi = 0;
    if (quant == u"{1}") lo = hi = 1;
    const size_t suffix = Pick(6);
    if (suffix == 0) quant += u"?";
    if (suffix == 1) quant += u"+";
    auto sample = atom.sample;
    // The atom's own pattern may end in a quantifier: group it then.
    std::u16string pattern = atom.pattern;
    if (pattern.size() != 1 && !(pattern.size() == 2 && pattern[0] == '\\') && pattern.front() != '(' &&
        pattern.front() != '[') {
      pattern = u"(?:" + pattern + u")";
    }
    return {pattern + quant, [sample, lo, hi](std::mt19937 &r) {
              std::u16string s;
              const size_t k = lo + (hi > lo ? r() % (hi - lo + 1) : 0);
              for (size_t i = 0; i < k; i++) s += sample(r);
              return s;
            }};
  }

  Piece ConsumingAtom() { return Atom(0, true, Pick(9)); }

  Piece Atom(int depth, bool inQuantifier) { return Atom(depth, inQuantifier, Pick(depth >= 3 ? 12 : 20)); }

  Piece Atom(int depth, bool inQuantifier, size_t kind) {
    if (kind < 6) {
      std::u16string text;
      const std::u16string pattern = LiteralText(&text);
      return {pattern, [text](std::mt19937 &) { return text; }};
    }
    if (kind < 7) {
      return {u".", [this](std::mt19937 &r) { return std::u16string(1, u"aßΩ b"[r() % 5]); }};
    }
    if (kind < 9) {
      struct Class {
        const char16_t *pattern;
        const char16_t *members;
      };
      static const Class kClasses[] = {
          {u"[a-c]", u"abc"}, {u"[^a]", u"bßΩ"}, {u"\\w", u"aßΩ1"}, {u"\\d", u"19"},
          {u"\\s", u" \n\u2028"}, {u"\\p{Lu}", u"AΩ"}, {u"[\\p{L}&&[^a]]", u"bß"},
          {u"[[:alpha:]]", u"aé"}, {u"[\\]a]", u"]a"}, {u"\\R", u"\n\r"}, {u"[ß]", u"ß"},
          {u"\\S", u"aß"}, {u"[\\n\\r]", u"\n\r"}, {u"\\X", u"aé"},
      };
      const Class &c = kClasses[Pick(std::size(kClasses))];
      const std::u16string members = c.members;
      return {c.pattern, [members](std::mt19937 &r) { return std::u16string(1, members[r() % members.size()]); }};
    }
    if (kind < 10) {
      static const char16_t *const kAnchors[] = {u"^", u"$", u"\\b", u"\\B", u"\\A", u"\\z", u"\\Z"};
      return {kAnchors[Pick(7)], [](std::mt19937 &) { return std::u16string(); }, true};
    }
    if (kind < 11) {
      static const char16_t *const kFlags[] = {u"(?i)", u"(?s)", u"(?m)", u"(?x)", u"(?-i)",
                                               u"(?w)", u"(?d)", u"(?is)", u"(?#note)"};
      return {kFlags[Pick(std::size(kFlags))], [](std::mt19937 &) { return std::u16string(); }, true};
    }
    if (kind < 12) {
      if (groups_ == 0) return Atom(depth, inQuantifier);
      if (named_ > 0 && Pick(3) == 0) {
        const std::u16string name = u"g" + std::u16string(1, static_cast<char16_t>('0' + Pick(named_)));
        return {u"\\k<" + name + u">", [](std::mt19937 &) { return std::u16string(); }};
      }
      const std::u16string ref = u"\\" + std::u16string(1, static_cast<char16_t>('0' + 1 + Pick(groups_ > 9 ? 9 : groups_)));
      return {ref, [](std::mt19937 &) { return std::u16string(); }};
    }
    // A group of some kind.
    static const char16_t *const kOpen[] = {u"(", u"(?:", u"(?>", u"(?<g>", u"(?=", u"(?!", u"(?<=",
                                            u"(?<!", u"(?i:", u"(?s:", u"(?x:", u"(?-i:"};
    const size_t k = Pick(std::size(kOpen));
    std::u16string open = kOpen[k];
    if (k == 3) {
      if (named_ == 10) return Atom(depth, inQuantifier);
      open = u"(?<g" + std::u16string(1, static_cast<char16_t>('0' + named_++)) + u">";
    }
    if (k == 0 || k == 3) groups_++;
    Piece inner = Alternation(depth + 1, inQuantifier || k == 6 || k == 7);
    auto sample = inner.sample;
    const bool zeroWidth = k >= 4 && k <= 7;
    return {open + inner.pattern + u")", [sample, zeroWidth](std::mt19937 &r) {
              std::u16string s = sample(r);
              return zeroWidth ? std::u16string() : s;
            }, zeroWidth};
  }

  std::mt19937 rng_;
  size_t groups_ = 0;  // capture groups so far
  size_t named_ = 0;   // of them named g0, g1, ...
};

// Subjects for one pattern: its samples as they are, padded, cut, with a
// character changed into a line terminator, U+0000 or the other case, and
// strings of the alphabet.
std::vector<std::u16string> Subjects(Grammar &g, const Grammar::Piece &p) {
  std::mt19937 &r = g.rng();
  std::vector<std::u16string> out;
  for (int i = 0; i < 8; i++) {
    std::u16string s = p.sample(r);
    if (s.size() > 20) s.resize(20);
    switch (r() % 9) {
      case 0:
        s = g.Word() + s + g.Word();
        break;
      case 1:
        if (!s.empty()) s.erase(r() % s.size(), 1);
        break;
      case 2:
        if (!s.empty()) s[r() % s.size()] = u"\n\r\u2028\u0085\u000b"[r() % 5];
        break;
      case 3:
        if (!s.empty()) s.insert(r() % s.size(), 1, u'\0');
        break;
      case 4:
        for (char16_t &c : s) {
          if (c >= 'a' && c <= 'z') c = static_cast<char16_t>(c - 32);
          else if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
        }
        break;
      case 5: {
        s.clear();
        const size_t n = r() % 6;
        for (size_t k = 0; k < n; k++) s += g.Word();
        break;
      }
      case 6:
        s = s + u"\r\n" + s;
        break;
      default:
        break;
    }
    out.push_back(s);
  }
  return out;
}

TEST_F(RegexpDifferential, RandomGrammar) {
  Grammar g(20270102);
  Tally tally;
  constexpr int kRandomPatterns = 13000;
  for (int i = 0; i < kRandomPatterns; i++) {
    const Grammar::Piece p = g.Pattern();
    const std::vector<std::u16string> subjects = Subjects(g, p);
    Check(p.pattern, subjects, i % 2 == 0, tally);
    if (HasFatalFailure()) return;
  }
  std::printf("%ld pairs: %ld matches, %ld open errors, %ld ICU time-outs or overflows (%ld of them answered)\n",
              tally.pairs, tally.matched, tally.openErrors, tally.oracleErrors, tally.answeredPastBudget);
  EXPECT_GE(tally.pairs, 100000);
  // The grammar must keep producing both answers.
  EXPECT_GT(tally.matched, tally.pairs / 20);
  EXPECT_LT(tally.openErrors, tally.pairs / 2);
}

}  // namespace
