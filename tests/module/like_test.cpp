// like(PATTERN, STRING[, ESCAPE]) through the engine: a table of the cases
// that matter, a seeded differential run against the recursive reference in
// like_oracle.h, and hostile inputs that a matcher recursing per % run, or
// trying every split, could not finish or would overflow its stack on.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/call_result.h"
#include "engine/connection.h"
#include "engine/heap.h"
#include "like_oracle.h"
#include "test_support.h"
#include "engine/value.h"

namespace tabulon {
namespace {

using like_oracle::Outcome;
using Text = std::optional<std::string>;  // nullopt is SQL NULL

// The third argument: absent (the two-argument form), SQL NULL, or a text.
struct Escape {
  enum Mode { None, Null, Bytes } mode = None;
  std::string bytes;
};
const Escape kNoEscape{};
const Escape kNullEscape{Escape::Null, {}};
Escape Esc(std::string bytes) { return Escape{Escape::Bytes, std::move(bytes)}; }

std::string Hex(const std::string &s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return "[" + out + "]";
}
std::string Hex(const Text &t) { return t ? Hex(*t) : "NULL"; }
std::string Hex(const Escape &e) {
  switch (e.mode) {
    case Escape::None: return "(none)";
    case Escape::Null: return "NULL";
    case Escape::Bytes: return Hex(e.bytes);
  }
  return "?";
}

Value ToValue(const Text &t) { return t ? Value::text(*t) : Value::null(); }

Outcome FromCall(const CallResult &r) {
  switch (r.kind) {
    case ResultKind::Null: return Outcome::null();
    case ResultKind::Integer: return Outcome::integer(static_cast<int>(r.integer));
    case ResultKind::Error: return Outcome::fail(r.error.c_str());
    default: return Outcome::fail(("unexpected result " + describe(r)).c_str());
  }
}

Outcome CallLike(Connection &conn, const Text &pattern, const Text &string,
                 const Escape &escape) {
  std::vector<Value> args{ToValue(pattern), ToValue(string)};
  if (escape.mode == Escape::Null) args.push_back(Value::null());
  if (escape.mode == Escape::Bytes) args.push_back(Value::text(escape.bytes));
  return FromCall(conn.call("like", std::move(args)));
}

// The same call with the host refusing the first allocation the call asks
// for; *pnResizes, when given, counts the allocations it asked for.
Outcome CallLikeRefused(Connection &conn, const Text &pattern, const Text &string,
                        const Escape &escape, long *pnResizes = nullptr) {
  heap_fail_nth_resize(1);
  Outcome got = CallLike(conn, pattern, string, escape);
  if (pnResizes != nullptr) *pnResizes = heap_resize_count();
  heap_fail_nth_resize(0);
  return got;
}

Outcome OracleLike(const Text &pattern, const Text &string, const Escape &escape) {
  const Text esc = escape.mode == Escape::Bytes ? Text(escape.bytes) : std::nullopt;
  return like_oracle::like(escape.mode == Escape::None ? 2 : 3, like_oracle::arg(pattern),
                           like_oracle::arg(string), like_oracle::arg(esc));
}

class LikeTest : public test_support::IcuTest<> {};

const Outcome kTrue = Outcome::integer(1);
const Outcome kFalse = Outcome::integer(0);
const Outcome kNull = Outcome::null();
const Outcome kTooComplex = Outcome::fail("LIKE or GLOB pattern too complex");
const Outcome kBadEscape = Outcome::fail("ESCAPE expression must be a single character");

struct Row {
  const char *name;
  Text pattern;
  Text string;
  Escape escape;
  Outcome expected;
};

std::string S(const char *z, size_t n) { return std::string(z, n); }

TEST_F(LikeTest, Table) {
  const std::string k5bf = "\xC3\xBF\xBF\xBF\xBF\xBF";  // reads as 0xFFFFFFFF
  const std::vector<Row> rows = {
      // Folding, per code point and simple.
      {"ascii case", "abc", "ABC", kNoEscape, kTrue},
      {"two-byte case", "ä%", "Äpfel", kNoEscape, kTrue},
      {"sharp s has no simple fold to ss", "STRASSE", "straße", kNoEscape, kFalse},
      {"capital sharp s folds to sharp s", "ß", "ẞ", kNoEscape, kTrue},
      {"final sigma folds to sigma", "ΣΟΦΟΣ", "σοφος", kNoEscape, kTrue},
      {"Kelvin sign folds to k", "k", "\u212A", kNoEscape, kTrue},
      {"long s folds to s", "S", "ſ", kNoEscape, kTrue},
      {"dotted capital I has no simple fold", "i", "İ", kNoEscape, kFalse},
      {"Kelvin sign right after %", "%k", "xx\u212A", kNoEscape, kTrue},
      {"long s right after %", "%s%", "abſc", kNoEscape, kTrue},
      {"Kelvin sign in the pattern after %", "%\u212A", "xK", kNoEscape, kTrue},
      // Wildcards.
      {"_ takes one character", "a_c", "abc", kNoEscape, kTrue},
      {"_ needs a character", "a_c", "ac", kNoEscape, kFalse},
      {"_ against empty", "_", "", kNoEscape, kFalse},
      {"_ takes a whole multi-byte character", "_", "€", kNoEscape, kTrue},
      {"% against empty", "%", "", kNoEscape, kTrue},
      {"empty against empty", "", "", kNoEscape, kTrue},
      {"empty against text", "", "x", kNoEscape, kFalse},
      {"run of wildcards", "a%%_%", "ab", kNoEscape, kTrue},
      {"run of wildcards wants its _", "a%%_%", "a", kNoEscape, kFalse},
      {"retry after a partial match", "%abc", "ababc", kNoEscape, kTrue},
      {"retry with overlap", "%aab", "aaab", kNoEscape, kTrue},
      {"two % runs", "a%b%c", "aXbYbc", kNoEscape, kTrue},
      {"two % runs, last part missing", "a%b%c", "aXbYb", kNoEscape, kFalse},
      {"literal tail after %", "%b", "ab", kNoEscape, kTrue},
      {"literal tail after % mismatched", "%b", "ba", kNoEscape, kFalse},
      {"_ after % at the string's end", "%_", "", kNoEscape, kFalse},
      // Escapes.
      {"escaped %", "a\\%", "a%", Esc("\\"), kTrue},
      {"escaped % is literal", "a\\%", "ab", Esc("\\"), kFalse},
      {"escaped _ is literal", "a\\_", "ab", Esc("\\"), kFalse},
      {"escape at the end is dropped", "abc\\", "abc", Esc("\\"), kTrue},
      {"% then escape never matches", "a%\\", "a", Esc("\\"), kFalse},
      {"% then escape against empty", "%\\", "", Esc("\\"), kFalse},
      {"escape alone against empty", "\\", "", Esc("\\"), kTrue},
      {"escaped escape", "a\\\\", "a\\", Esc("\\"), kTrue},
      {"escape after %", "%\\%", "x%", Esc("\\"), kTrue},
      {"escape after % wants the %", "%\\%", "x", Esc("\\"), kFalse},
      {"% as escape", "%%", "%", Esc("%"), kTrue},
      {"% as escape is not a wildcard", "%%", "x", Esc("%"), kFalse},
      {"_ as escape", "a__", "a_", Esc("_"), kTrue},
      {"_ as escape in a run after % is a wildcard", "%_a", "xa", Esc("_"), kTrue},
      {"_ as escape in a run after % needs a character", "%_a", "a", Esc("_"), kFalse},
      {"escape is not folded: x is a letter", "axb", "AXB", Esc("X"), kTrue},
      {"escape is not folded: X escapes b", "aXb", "AXB", Esc("X"), kFalse},
      {"escaped literal is folded", "\\A", "a", Esc("\\"), kTrue},
      {"two-byte escape", "ä%", "%", Esc("ä"), kTrue},
      {"two-byte escape, other case is a literal", "Ä%", "äbc", Esc("ä"), kTrue},
      {"four-byte escape", "\xF0\x9F\x98\x80_", "_", Esc("\xF0\x9F\x98\x80"), kTrue},
      {"NUL escape acts as none", "a%", "abc", Esc(S("\0", 1)), kTrue},
      {"single high byte escape is accepted", "a%", "abc", Esc("\x80"), kTrue},
      {"byte FF escape is accepted", "a%", "abc", Esc("\xFF"), kTrue},
      {"truncated escape is accepted", "a%", "abc", Esc("\xE2\x82"), kTrue},
      {"wrapped character acts as the -1 escape", k5bf + "%", "%", Esc("\xC3"), kTrue},
      {"wrapped character escapes the %", k5bf + "%", "x", Esc("\xC3"), kFalse},
      {"wrapped character without escape is literal", k5bf + "%", k5bf + "x", kNoEscape,
       kTrue},
      // Escape errors.
      {"empty escape", "x", "x", Esc(""), kBadEscape},
      {"two-character escape", "x", "x", Esc("ab"), kBadEscape},
      {"escape with a NUL after it", "x", "x", Esc(S("a\0", 2)), kBadEscape},
      {"overlong escape", "x", "x", Esc("\xC1\x9C"), kBadEscape},
      {"surrogate escape", "x", "x", Esc("\xED\xA0\x80"), kBadEscape},
      {"lead byte and non-trail escape", "x", "x", Esc("\xE2\x82\x41"), kBadEscape},
      {"five-byte form escape", "x", "x", Esc("\xF8\x88\x80\x80\x80"), kBadEscape},
      // NULL.
      {"NULL pattern", std::nullopt, "x", kNoEscape, kNull},
      {"NULL string", "x", std::nullopt, kNoEscape, kNull},
      {"NULL escape", "x", "x", kNullEscape, kNull},
      {"bad escape before NULL pattern", std::nullopt, "x", Esc("ab"), kBadEscape},
      {"bad escape before NULL string", "x", std::nullopt, Esc(""), kBadEscape},
      {"NULL escape and NULL pattern", std::nullopt, "x", kNullEscape, kNull},
      // Length limit: first of all checks.
      {"50001 bytes", std::string(50001, 'a'), std::string(50001, 'a'), kNoEscape, kTooComplex},
      {"50001 bytes, NULL string", std::string(50001, 'a'), std::nullopt, kNoEscape,
       kTooComplex},
      {"50001 bytes, NULL escape", std::string(50001, 'a'), "a", kNullEscape, kTooComplex},
      {"50001 bytes, bad escape", std::string(50001, '%'), "a", Esc("ab"), kTooComplex},
      {"50001 bytes counting past a NUL", "a" + S("\0", 1) + std::string(49999, 'b'), "a",
       kNoEscape, kTooComplex},
      {"50000 bytes accepted", std::string(50000, 'a'), std::string(50000, 'A'), kNoEscape,
       kTrue},
      {"50000 bytes with NUL, matched up to it", "a" + S("\0", 1) + std::string(49998, 'b'), "A",
       kNoEscape, kTrue},
      // The texts end at their first NUL byte.
      {"pattern ends at NUL", S("a\0b", 3), "a", kNoEscape, kTrue},
      {"string ends at NUL", "a", S("a\0b", 3), kNoEscape, kTrue},
      {"NUL in both", S("%\0x", 3), S("\0y", 2), kNoEscape, kTrue},
      // Lenient UTF-8.
      {"stray continuation byte is one character", "_", "\x80", kNoEscape, kTrue},
      {"two stray continuation bytes are two", "_", "\x80\xBF", kNoEscape, kFalse},
      {"lead byte takes every continuation byte", "_", "\xC3\xBF\xBF\xBF", kNoEscape, kTrue},
      {"truncated sequence is one character", "_b", "\xE2\x82" "b", kNoEscape, kTrue},
      {"lone lead byte is one character", "a_b", "a\xC3" "b", kNoEscape, kTrue},
      {"byte FF is one character", "_", "\xFF", kNoEscape, kTrue},
      {"overlong A matches a", "\xC1\x81", "a", kNoEscape, kTrue},
      {"a matches overlong A", "a", "\xC1\x81", kNoEscape, kTrue},
      {"surrogate matches itself", "\xED\xA0\x80", "\xED\xA0\x80", kNoEscape, kTrue},
      {"beyond U+10FFFF matches itself", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80", kNoEscape,
       kTrue},
      {"lone C0 ends the pattern", "a\xC0" "b", "a", kNoEscape, kTrue},
      {"lone C0 ends the pattern, rest unmatched", "a\xC0" "b", "ab", kNoEscape, kFalse},
      {"overlong NUL ends the pattern", "\xC0\x80" "x", "", kNoEscape, kTrue},
      {"overlong NUL in the string matches no literal", "a", "\xC0\x80", kNoEscape, kFalse},
      {"overlong NUL in the string is a character", "_", "\xC0\x80", kNoEscape, kTrue},
      {"% then C0 is never tried on empty", "%\xC0", "", kNoEscape, kFalse},
      {"% then C0 against text", "%\xC0", "x", kNoEscape, kFalse},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome got = CallLike(conn_, row.pattern, row.string, row.escape);
    EXPECT_EQ(got, row.expected) << "got " << like_oracle::describe(got) << ", want "
                                 << like_oracle::describe(row.expected);
    const Outcome refused = CallLikeRefused(conn_, row.pattern, row.string, row.escape);
    EXPECT_EQ(refused, row.expected) << "heap refused: got " << like_oracle::describe(refused);
    // The reference must agree with the table too, or the differential run
    // below would prove nothing.
    const Outcome ref = OracleLike(row.pattern, row.string, row.escape);
    EXPECT_EQ(ref, row.expected) << "oracle " << like_oracle::describe(ref);
  }
}

// ---- Differential run against the reference ---------------------------------

// Pieces that patterns, strings and escapes are made of: wildcards and the
// escapes in use, letters in both cases, case pairs whose folds meet, and
// ill-formed or truncated UTF-8.
const std::vector<std::string> kPieces = {
    "%", "%", "_", "\\", "a", "A", "b", "B", "k", "K", "s", "S", "x",
    "ä", "Ä", "σ", "Σ", "ς", "\u212A", "ſ", "ß", "ẞ", "€", "\xF0\x9F\x98\x80",
    "\x80", "\xBF", "\xC0", "\xC3", "\xE2\x82", "\xF8\x88\x80\x80\x80", "\xFF",
    "\xC3\xBF\xBF\xBF\xBF\xBF", "\xC0\x80", "\xC1\x81", std::string(1, '\0'),
    // Overlong spellings of %, _ and \, which read as those characters.
    "\xC0\xA5", "\xC0\x9F", "\xC1\x9C",
    // Long literal runs and segments with _ inside, some past 64 items, and
    // runs whose folds change the byte length (K and the Kelvin sign).
    "aaaa", std::string(40, 'a'), std::string(70, 'a'), test_support::repeat("a_", 36),
    test_support::repeat("ab", 20), "a_b", "ab_ab", "k\u212Ak\u212A", test_support::repeat("sſ", 20),
    "a\\_b", "a\\%b",
};

// The other case, or another spelling that folds the same, of a piece; long
// pieces are respelled character by character.
std::string Partner(const std::string &p);
std::string RespellAscii(const std::string &p, std::mt19937_64 &rng) {
  std::string out;
  for (char c : p) {
    const bool bFlip = rng() % 2 == 0;
    if (c == 'a' || c == 'b' || c == 'k' || c == 's') {
      out += bFlip ? Partner(std::string(1, c)) : std::string(1, c);
    } else if (c == '_') {
      out += bFlip ? "\u212A" : "x";  // any character, of one byte or three
    } else {
      out += c;
    }
  }
  return out;
}

std::string Partner(const std::string &p) {
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a", "A"}, {"b", "B"}, {"k", "\u212A"}, {"K", "k"}, {"s", "ſ"}, {"S", "s"},
      {"ä", "Ä"}, {"σ", "ς"}, {"Σ", "σ"},     {"ς", "Σ"}, {"ß", "ẞ"}, {"\u212A", "K"},
      {"ſ", "S"}, {"\xC1\x81", "a"},
  };
  for (const auto &pr : pairs) {
    if (pr.first == p) return pr.second;
  }
  return p;
}

const std::vector<Escape> kEscapes = {
    kNoEscape, kNoEscape, kNoEscape, kNullEscape, Esc(""), Esc("ab"), Esc("\xC1\x9C"),
    Esc("\xED\xA0\x80"), Esc("\xE2\x82"), Esc("\xE2\x82\x41"), Esc("\xC3"), Esc("\x80"),
    Esc("\xFF"), Esc(std::string(1, '\0')), Esc("%"), Esc("_"), Esc("\\"), Esc("\\"),
    Esc("a"), Esc("A"), Esc("ä"), Esc("Σ"), Esc("\xF0\x9F\x98\x80"), Esc("k"),
};

struct Case {
  Text pattern;
  Text string;
  Escape escape;
};

Case RandomCase(std::mt19937_64 &rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Case c;
  c.escape = kEscapes[pick(kEscapes.size())];
  // A usable escape also appears in the pattern and string as a piece.
  auto piece = [&]() -> std::string {
    if (c.escape.mode == Escape::Bytes && !c.escape.bytes.empty() && pick(8) == 0) {
      return c.escape.bytes;
    }
    return kPieces[pick(kPieces.size())];
  };

  std::vector<std::string> pat;
  int nAll = 0;
  for (size_t i = 0, n = pick(10); i < n; i++) {
    std::string p = piece();
    // The reference is exponential in the number of % runs.
    if ((p == "%" || p == "\xC0\xA5") && ++nAll > 4) p = "x";
    pat.push_back(p);
  }
  std::string pattern;
  for (const auto &p : pat) pattern += p;

  std::string string;
  if (pick(2) == 0) {
    // Built to fit the pattern, so that matches are common, then perhaps
    // disturbed by one piece.
    for (const auto &p : pat) {
      if (p == "%") {
        for (size_t k = 0, n = pick(3); k < n; k++) string += piece();
      } else if (p == "_") {
        string += piece();
      } else if (p.size() > 4 && p.find('\\') == std::string::npos &&
                 static_cast<unsigned char>(p[0]) < 0x80) {
        string += RespellAscii(p, rng);
      } else {
        string += pick(2) ? Partner(p) : p;
      }
    }
    if (pick(3) == 0) string.insert(pick(string.size() + 1), piece());
  } else {
    for (size_t i = 0, n = pick(12); i < n; i++) string += piece();
  }

  c.pattern = pick(64) == 0 ? Text() : Text(pattern);
  c.string = pick(64) == 0 ? Text() : Text(string);
  return c;
}

// LIKE_DIFF_CASES overrides the count, for longer soak runs.
long DifferentialCases() {
  if (const char *z = std::getenv("LIKE_DIFF_CASES")) return std::atol(z);
  return 200000;
}

TEST_F(LikeTest, AgreesWithRecursiveReference) {
  std::mt19937_64 rng(20240611);
  const long n = DifferentialCases();
  long nTrue = 0, nFalse = 0, nNull = 0, nError = 0, nFailures = 0;
  for (long i = 0; i < n; i++) {
    const Case c = RandomCase(rng);
    const Outcome want = OracleLike(c.pattern, c.string, c.escape);
    const bool bRefused = i % 2 == 1;  // half the cases with the heap refused
    const Outcome got = bRefused ? CallLikeRefused(conn_, c.pattern, c.string, c.escape)
                                 : CallLike(conn_, c.pattern, c.string, c.escape);
    if (got != want) {
      ADD_FAILURE() << "case " << i << (bRefused ? " (heap refused)" : "") << ": pattern "
                    << Hex(c.pattern) << " string " << Hex(c.string) << " escape "
                    << Hex(c.escape) << ": module " << like_oracle::describe(got)
                    << ", reference " << like_oracle::describe(want);
      if (++nFailures == 20) break;
    }
    switch (want.kind) {
      case like_oracle::Kind::Int: (want.value ? nTrue : nFalse)++; break;
      case like_oracle::Kind::Null: nNull++; break;
      case like_oracle::Kind::Error: nError++; break;
    }
  }
  // A generator that stopped producing matches would pass vacuously.
  EXPECT_GT(nTrue, n / 10);
  EXPECT_GT(nFalse, n / 10);
  std::printf("%ld cases: %ld match, %ld no match, %ld NULL, %ld error\n", n, nTrue, nFalse,
              nNull, nError);
}

// ---- Hostile inputs ------------------------------------------------------------

struct Hostile {
  const char *name;
  std::string pattern;
  std::string string;
  Outcome expected;
};

// Runs the calls on a thread with a small stack, so that a matcher nesting
// once per % run (25000 deep here) would overflow it.
void *RunHostile(void *p) {
  auto *pConn = static_cast<Connection *>(p);
  std::string repeated;
  for (int i = 0; i < 25000; i++) repeated += "%a";
  const std::vector<Hostile> rows = {
      // Each %a takes at least one a; 25000 of 50000 suffice, and the pattern
      // and the string both end in a.
      {"'%a' x 25000 against 'a' x 50000", repeated, std::string(50000, 'a'), kTrue},
      {"'%a' x 25000 against 'a' x 50000 then b", repeated, std::string(50000, 'a') + "b",
       kFalse},
      {"'%a' x 25000 against 'a' x 24999", repeated, std::string(24999, 'a'), kFalse},
      {"'%a' x 24999 then %b against 'a' x 50000", repeated.substr(0, 49998) + "%b",
       std::string(50000, 'a'), kFalse},
      {"'%a' x 25000 against 'A' x 25000", repeated, std::string(25000, 'A'), kTrue},
      {"'_' x 50000 against 'ä' x 50000", std::string(50000, '_'),
       [] {
         std::string s;
         for (int i = 0; i < 50000; i++) s += "ä";
         return s;
       }(),
       kTrue},
  };
  for (const Hostile &row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome got = CallLike(*pConn, row.pattern, row.string, kNoEscape);
    EXPECT_EQ(got, row.expected) << "got " << like_oracle::describe(got);
  }
  return nullptr;
}

TEST_F(LikeTest, HostilePatternsFinishOnASmallStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, RunHostile, &conn_), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Segments too long for the matcher's stack block take their workspace from
// the host heap; when the host refuses it, the answer must not change. Each
// row runs once freely and then with the 1st, 2nd, ... host allocation from
// the call on failing, until a call gets through without reaching the fault.
TEST_F(LikeTest, LongSegmentsAnswerAlikeWhenTheHeapRefuses) {
  using test_support::repeat;
  const std::string a6000(6000, 'a');
  struct LongRow {
    const char *name;
    std::string pattern, string;
  };
  const std::vector<LongRow> rows = {
      {"literal segment of 3000 items, no match", "%" + std::string(2999, 'a') + "b%", a6000},
      {"literal segment of 3000 items, match at the end", "%" + std::string(2999, 'a') + "b%",
       a6000 + "B"},
      {"literal segment of 3000 items in mixed case", "%" + repeat("aB", 1500) + "%",
       "x" + repeat("Ab", 1600)},
      {"_ segment of 3000 items, no match", "%" + repeat("a_", 1500) + "b%", a6000},
      {"_ segment of 3000 items, match", "%" + repeat("a_", 1500) + "b%", a6000 + "ab"},
      {"_ segment with Kelvin signs", "%" + repeat("k_", 1200) + "K%",
       repeat("\u212Ax", 1300) + "k"},
      {"two long segments", "%" + std::string(2500, 'a') + "%" + repeat("b_", 1300) + "c%",
       a6000 + repeat("bb", 1400) + "c"},
      // A periodic stretch: the window after one that fails only before
      // its critical point shares all but the last period with it, and the
      // first character past what is shared is the one that fails.
      {"periodic stretch, a near miss in its last period", "%" + repeat("aaab", 600) + "%",
       "aabb" + repeat("aaab", 599) + "baab"},
      {"periodic stretch, found after that near miss", "%" + repeat("aaab", 600) + "%",
       "aabb" + repeat("aaab", 599) + "baab" + repeat("AaAb", 600)},
  };
  for (const LongRow &row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome want = OracleLike(row.pattern, row.string, kNoEscape);
    heap_reset_resize_count();
    ASSERT_EQ(CallLike(conn_, row.pattern, row.string, kNoEscape), want);
    const long nFree = heap_resize_count();
    heap_reset_resize_count();
    CallLike(conn_, "%a%", row.string, kNoEscape);
    // The long segments, unlike a short one, need the heap.
    EXPECT_GT(nFree, heap_resize_count());
    for (long n = 1;; n++) {
      heap_fail_nth_resize(n);
      const Outcome got = CallLike(conn_, row.pattern, row.string, kNoEscape);
      const bool bReached = heap_resize_count() >= n;
      heap_fail_nth_resize(0);
      EXPECT_EQ(got, want) << "allocation " << n << " failing: got " << like_oracle::describe(got);
      if (!bReached || n == 20) break;
    }
  }
}

// The shapes that cost most, near the pattern limit, with and without the
// heap: too long for the reference, so the answers are written out.
TEST_F(LikeTest, WorstShapesAnswerAlikeWhenTheHeapRefuses) {
  using test_support::repeat;
  const std::string a49000(49000, 'a');
  std::string nearMisses;
  for (int i = 0; i < 20; i++) nearMisses += std::string(48999, 'a') + "é";
  std::string letters = "%";  // 26 distinct literals among _: no rows fit
  for (int i = 0; i < 12000; i++) {
    letters += static_cast<char>('a' + i % 26);
    letters += '_';
  }
  std::string lettersText;
  for (int i = 0; i < 12000; i++) {
    lettersText += static_cast<char>('A' + i % 26);
    lettersText += "é";
  }
  const std::vector<Hostile> rows = {
      {"'a' x 49000 then b against near misses", "%" + a49000 + "b%", nearMisses, kFalse},
      {"'a' x 49000 then b, found at the end", "%" + a49000 + "b%", nearMisses + a49000 + "B",
       kTrue},
      {"'a' x 49999 against near misses", "%" + std::string(49998, 'a') + "%", nearMisses, kFalse},
      {"'a_' x 12499 then b", "%" + repeat("a_", 12499) + "b%", std::string(50000, 'a'), kFalse},
      {"'a_' x 12499 then b, found", "%" + repeat("a_", 12499) + "b%",
       std::string(50000, 'a') + "b", kTrue},
      {"26 letters among _, no match", letters + "%", std::string(30000, 'a'), kFalse},
      {"26 letters among _, found after a near miss", letters + "%",
       lettersText.substr(0, 20000) + "x" + lettersText, kTrue},
      {"26 letters among _, one short", letters + "%", lettersText.substr(0, lettersText.size() - 3),
       kFalse},
  };
  for (const Hostile &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CallLike(conn_, row.pattern, row.string, kNoEscape), row.expected);
    long nResizes = 0;
    EXPECT_EQ(CallLikeRefused(conn_, row.pattern, row.string, kNoEscape, &nResizes), row.expected);
    EXPECT_GE(nResizes, 1) << "never asked for the heap";
  }
}

// Segments long enough to need the heap, answered once with it and once
// with the host refusing it, against the reference. The shapes are those
// the searches without workspace tell apart: literal stretches, periodic
// and not, and stretches with _ among few distinct literals and among many;
// strings hold near misses and respelled copies, some across the point
// where a chunked search reads its next chunk.
TEST_F(LikeTest, LongSegmentsAgreeWithReferenceWithAndWithoutHeap) {
  std::mt19937_64 rng(7021);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Literal pieces, some of them with case partners or escapes.
  const std::vector<std::string> few = {"a", "A", "b"};
  std::vector<std::string> many;
  for (char c = 'a'; c <= 'z'; c++) many.push_back(std::string(1, c));
  for (const char *z : {"ä", "Ä", "σ", "Σ", "ς", "\u212A", "ſ", "ß", "€", "\xC1\x81", "\xE2\x82",
                        "\\%", "\\_", "\\\\"}) {
    many.push_back(z);
  }
  for (char32_t u = 0x3B1; u <= 0x3C9; u++) {  // Greek small letters
    UChar32 c = static_cast<UChar32>(u);
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    many.push_back(std::string(buf, static_cast<size_t>(n)));
  }
  for (char32_t u = 0x430; u <= 0x44F; u++) {  // Cyrillic small letters
    UChar32 c = static_cast<UChar32>(u);
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    many.push_back(std::string(buf, static_cast<size_t>(n)));
  }
  // In the string, an item's text: the literal (the escape dropped) or, for
  // _, any piece.
  auto unescape = [](const std::string &p) { return p[0] == '\\' ? p.substr(1) : p; };

  struct Shape {
    const char *name;
    const std::vector<std::string> *pieces;
    bool bPeriodic;  // the stretch repeats a short word
    int nAnyIn;      // one _ in this many items; 0: none
  };
  const std::vector<Shape> shapes = {
      {"literal, periodic, few letters", &few, true, 0},
      {"literal, few letters", &few, false, 0},
      {"literal, periodic, many letters", &many, true, 0},
      {"literal, many letters", &many, false, 0},
      {"_ among few letters", &few, false, 3},
      {"_ among few letters, periodic", &few, true, 4},
      {"_ among many letters", &many, false, 3},
      {"_ among many letters, periodic", &many, true, 5},
  };
  const int nCases = test_support::kSanitizerBuild ? 6 : 24;
  long nMatch = 0, nCalls = 0;
  for (const Shape &shape : shapes) {
    for (int iCase = 0; iCase < nCases; iCase++) {
      const auto &pieces = *shape.pieces;
      const size_t nItems = 2100 + pick(iCase % 4 == 3 ? 20000 : 3000);
      std::vector<std::string> word;
      for (size_t i = 0, n = 1 + pick(6); i < n; i++) word.push_back(pieces[pick(pieces.size())]);
      std::vector<std::string> items;
      for (size_t i = 0; i < nItems; i++) {
        const bool bAny = shape.nAnyIn > 0 && pick(static_cast<size_t>(shape.nAnyIn)) == 0;
        if (bAny) {
          items.push_back("_");
        } else {
          items.push_back(shape.bPeriodic ? word[i % word.size()] : pieces[pick(pieces.size())]);
        }
      }
      if (items.back() == "_") items.push_back("x");  // ends on a literal
      std::string segment;
      for (const std::string &p : items) segment += p;
      // A copy of the stretch, respelled; or a near miss: a prefix of one,
      // perhaps with one item spelled as another piece.
      auto copy = [&](bool bMiss) {
        std::string out;
        const size_t iMiss = pick(items.size());
        const size_t nKept = bMiss ? 1 + pick(items.size()) : items.size();
        for (size_t i = 0; i < nKept; i++) {
          const std::string &p = items[i];
          if (bMiss && i == iMiss) {
            out += unescape(pieces[pick(pieces.size())]);
          } else if (p == "_") {
            out += unescape(pieces[pick(pieces.size())]);
          } else {
            out += pick(2) ? Partner(unescape(p)) : unescape(p);
          }
        }
        return out;
      };
      std::string string;
      for (size_t i = 0, n = pick(4); i < n; i++) {
        string += pick(2) ? copy(true) : unescape(pieces[pick(pieces.size())]);
      }
      if (pick(3) != 0) string += copy(false);
      for (size_t i = 0, n = pick(200); i < n; i++) string += unescape(pieces[pick(pieces.size())]);
      const std::string pattern =
          pick(2) ? "%" + segment + "%" : "%" + segment + "%" + unescape(many[pick(many.size())]);
      if (pattern.size() > 50000) continue;
      const Escape escape = Esc("\\");
      const Outcome want = OracleLike(pattern, string, escape);
      const Outcome free = CallLike(conn_, pattern, string, escape);
      long nResizes = 0;
      const Outcome refused = CallLikeRefused(conn_, pattern, string, escape, &nResizes);
      EXPECT_GE(nResizes, 1) << shape.name << " case " << iCase << " never asked for the heap";
      EXPECT_EQ(free, want) << shape.name << " case " << iCase << ": got "
                            << like_oracle::describe(free);
      EXPECT_EQ(refused, want) << shape.name << " case " << iCase << ", heap refused: got "
                               << like_oracle::describe(refused);
      nCalls++;
      if (want == kTrue) nMatch++;
    }
  }
  // Both answers must be common, or the run would prove little.
  EXPECT_GT(nMatch, nCalls / 5);
  EXPECT_LT(nMatch, nCalls * 4 / 5);
}

// The matcher folds ASCII by itself and steps over ASCII string bytes that
// cannot match an ASCII literal; both are sound only while ASCII folds only
// within A-Z and the only non-ASCII characters folding into ASCII are these.
TEST(LikeFoldingAssumptions, OnlyTwoCharactersFoldIntoAscii) {
  for (UChar32 c = 0; c < 0x80; c++) {
    const UChar32 want = (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    EXPECT_EQ(u_foldCase(c, U_FOLD_CASE_DEFAULT), want) << "U+" << std::hex << c;
  }
  std::vector<UChar32> intoAscii;
  for (UChar32 c = 0x80; c <= 0x10FFFF; c++) {
    if (u_foldCase(c, U_FOLD_CASE_DEFAULT) < 0x80) intoAscii.push_back(c);
  }
  EXPECT_EQ(intoAscii, (std::vector<UChar32>{0x017F, 0x212A}));
}

}  // namespace
}  // namespace tabulon
