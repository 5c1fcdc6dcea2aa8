// Per-row cost of regexp() over 100-byte subjects: through a statement's call
// site (the compiled expression cached), compiling on every row (a statement
// per row), and a bare ICU loop on a precompiled expression. The ratios are
// printed after the runs.
#include <benchmark/benchmark.h>
#include <unicode/uregex.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/call_result.h"
#include "engine/connection.h"
#include "engine/value.h"
#include "ratio_reporter.h"

namespace {

using tabulon::CallResult;
using tabulon::Connection;
using tabulon::ResultKind;
using tabulon::Statement;
using tabulon::TextRep;
using tabulon::Value;

const char kPattern[] = "[A-Za-z]+[0-9]{2,}.*";
constexpr size_t kSubjects = 256;
constexpr size_t kSubjectBytes = 100;

// Half of them match: letters, at least two digits, then anything. The rest
// have one digit only, so the match fails after some backtracking.
const std::vector<std::string> &Subjects() {
  static const std::vector<std::string> subjects = [] {
    std::mt19937 rng(20240601);
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string any = letters + "0123456789 .,;-_";
    std::vector<std::string> out;
    for (size_t i = 0; i < kSubjects; i++) {
      std::string s;
      const size_t nLetters = 3 + rng() % 20;
      for (size_t k = 0; k < nLetters; k++) s += letters[rng() % letters.size()];
      s += (i % 2 == 0) ? "42" : "4x";
      while (s.size() < kSubjectBytes) s += any[rng() % any.size()];
      out.push_back(s);
    }
    return out;
  }();
  return subjects;
}

std::vector<Value> SubjectValues(bool utf16) {
  std::vector<Value> out;
  for (const std::string &s : Subjects()) {
    out.push_back(utf16 ? Value::text16(tabulon::utf8_to_utf16(s)) : Value::text(s));
  }
  return out;
}

void OpenConnection(Connection &conn, bool utf16) {
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
    std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
    std::abort();
  }
  conn.set_preferred_text_rep(utf16 ? TextRep::Utf16 : TextRep::Utf8);
}

// Every benchmark runs the subjects once per iteration, so the CPU times per
// iteration compare directly; per row they are divided by kSubjects.
// Row i matches exactly when i is even.
void CheckMatches(benchmark::State &state, long matches) {
  if (matches != static_cast<long>(state.iterations()) * static_cast<long>(kSubjects / 2)) {
    state.SkipWithError("wrong match count");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSubjects));
}

// Statement::call borrows its arguments, as a statement reads them from a
// row, so the rows are built once and read by every pass.
class Rows {
 public:
  Rows(const Value &pattern, bool utf16) {
    for (Value &subject : SubjectValues(utf16)) rows_.push_back({pattern, std::move(subject)});
  }
  const std::vector<Value> &Row(size_t i) const { return rows_[i]; }

 private:
  std::vector<std::vector<Value>> rows_;
};

Value PatternValue(const char *utf8, bool utf16) {
  return utf16 ? Value::text16(tabulon::utf8_to_utf16(utf8)) : Value::text(utf8);
}

// The bare loop, on the subjects in place (fresh == false) or on copies made
// before each pass, as fresh in memory as the engine's argument texts are;
// with budget, it also sets a time limit before each match, as the module
// does, which shows what the limit itself costs per row.
void BareIcuLoop(benchmark::State &state, bool fresh, bool budget = false) {
  std::vector<std::u16string> subjects;
  for (const std::string &s : Subjects()) subjects.push_back(tabulon::utf8_to_utf16(s));
  const std::u16string pattern = tabulon::utf8_to_utf16(kPattern);
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression *pExpr = uregex_open(pattern.c_str(), -1, 0, nullptr, &status);
  if (U_FAILURE(status)) {
    state.SkipWithError(u_errorName(status));
    return;
  }
  std::vector<std::u16string> copies;
  long matches = 0;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      copies = subjects;
      state.ResumeTiming();
    }
    for (const std::u16string &subject : fresh ? copies : subjects) {
      if (budget) {
        uregex_setTimeLimit(pExpr, 1000 + static_cast<int32_t>(subject.size()) / 100, &status);
      }
      uregex_setText(pExpr, subject.c_str(), -1, &status);
      const UBool bMatch = uregex_matches(pExpr, 0, &status);
      benchmark::DoNotOptimize(bMatch);
      matches += bMatch ? 1 : 0;
    }
  }
  uregex_close(pExpr);
  if (U_FAILURE(status)) state.SkipWithError(u_errorName(status));
  CheckMatches(state, matches);
}
void BM_BareIcuLoop(benchmark::State &state) { BareIcuLoop(state, false); }
void BM_BareIcuLoopFreshCopies(benchmark::State &state) { BareIcuLoop(state, true); }
void BM_BareIcuLoopWithLimit(benchmark::State &state) { BareIcuLoop(state, false, true); }

// One statement over all rows: the pattern is compiled once.
void Cached(benchmark::State &state, bool utf16) {
  Connection conn;
  OpenConnection(conn, utf16);
  Rows rows(PatternValue(kPattern, utf16), utf16);
  Statement stmt(conn);
  const int site = stmt.add_call_site("regexp", 2);
  long matches = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kSubjects; i++) {
      const CallResult r = stmt.call(site, rows.Row(i));
      if (r.kind != ResultKind::Integer) {
        state.SkipWithError(r.error.c_str());
        return;
      }
      matches += r.integer;
    }
  }
  if (conn.stats().set_arg_cache_calls != 1) state.SkipWithError("compiled more than once");
  CheckMatches(state, matches);
}
void BM_CachedUtf16(benchmark::State &state) { Cached(state, true); }
void BM_CachedUtf8(benchmark::State &state) { Cached(state, false); }

// A statement per row: every row compiles the pattern and the statement's end
// closes it again.
void BM_CompileEachRow(benchmark::State &state) {
  Connection conn;
  OpenConnection(conn, true);
  Rows rows(PatternValue(kPattern, true), true);
  long matches = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kSubjects; i++) {
      Statement stmt(conn);
      const CallResult r = stmt.call(stmt.add_call_site("regexp", 2), rows.Row(i));
      if (r.kind != ResultKind::Integer) {
        state.SkipWithError(r.error.c_str());
        return;
      }
      matches += r.integer;
    }
  }
  if (conn.stats().set_arg_cache_calls != static_cast<long>(state.iterations() * kSubjects)) {
    state.SkipWithError("a compilation was reused");
  }
  CheckMatches(state, matches);
}

// The engine's own cost of one call: like('%', subject) answers after reading
// one pattern byte, so nearly all of its time is the call's set-up.
void BM_EngineCallFloor(benchmark::State &state) {
  Connection conn;
  OpenConnection(conn, false);
  Rows rows(PatternValue("%", false), false);
  Statement stmt(conn);
  const int site = stmt.add_call_site("like", 2);
  for (auto _ : state) {
    for (size_t i = 0; i < kSubjects; i++) {
      const CallResult r = stmt.call(site, rows.Row(i));
      benchmark::DoNotOptimize(r.integer);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSubjects));
}

// ---- The match budget ------------------------------------------------------------

// Exponential backtracking on subjects of up to 64 characters: through
// regexp() each must stop at its budget with the time-out error.
struct Runaway {
  const char *pattern;
  std::string subject;
};
const std::vector<Runaway> &Catalogue() {
  static const std::vector<Runaway> catalogue = {
      {"(a+)+b", std::string(64, 'a') + "bc"},
      {"(a|aa)+b", std::string(64, 'a') + "bc"},
      {"(a|a?)+b", std::string(64, 'a') + "bc"},
      {"(\\w+\\s?)+$", std::string(63, 'a') + "!"},
      {"((a|b)+)+c", std::string(64, 'a') + "cd"},
      {"(?:a|a)*b", std::string(64, 'a') + "bc"},
  };
  return catalogue;
}

void BM_ExponentialCatalogue(benchmark::State &state) {
  Connection conn;
  OpenConnection(conn, false);
  for (auto _ : state) {
    for (const Runaway &r : Catalogue()) {
      const CallResult res = conn.call("regexp", {Value::text(r.pattern), Value::text(r.subject)});
      if (res.kind != ResultKind::Error ||
          res.error != "ICU error: uregex_matches(): U_REGEX_TIME_OUT") {
        state.SkipWithError((std::string(r.pattern) + " did not time out").c_str());
        return;
      }
    }
  }
}

// 1 MiB of words with the needle at its very start: the greedy .* takes the
// whole text, then backs off all the way to find it.
const std::u16string &NeedleText() {
  static const std::u16string text = [] {
    const char *const words[] = {"lorem", "ipsum", "need", "dolor", "sit", "amet", "needy"};
    std::string s;
    for (size_t i = 0; s.size() < (1u << 20) - 7; i = (i * 5 + 1) % 7) {
      s += words[i];
      s += ' ';
    }
    s.resize((1u << 20) - 6);
    return tabulon::utf8_to_utf16("needle" + s);
  }();
  return text;
}

// The baseline: one bare uregex_matches of .*needle.* over that text.
void BM_NeedleScanOneMiB(benchmark::State &state) {
  const std::u16string pattern = u".*needle.*";
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression *pExpr = uregex_open(reinterpret_cast<const UChar *>(pattern.c_str()), -1, 0, nullptr, &status);
  uregex_setText(pExpr, reinterpret_cast<const UChar *>(NeedleText().c_str()), -1, &status);
  for (auto _ : state) {
    const UBool bMatch = uregex_matches(pExpr, 0, &status);
    if (!bMatch) state.SkipWithError("no match");
  }
  if (U_FAILURE(status)) state.SkipWithError(u_errorName(status));
  uregex_close(pExpr);
}

// ---- The prefilter over prose ----------------------------------------------------

// 2,048 single-line rows of 60 to 140 bytes, made from a fixed word list by a
// seeded generator; one row in 64 names a street (Straße or Strasse), and
// every row holds "the".
constexpr size_t kProseRows = 2048;

const std::vector<std::string> &ProseRows() {
  static const std::vector<std::string> rows = [] {
    static const char *const kWords[] = {
        "release", "fixes", "a", "crash", "when", "the", "parser", "reads", "an", "empty",
        "file", "Updated", "translations", "from", "upstream", "Müller", "closes", "bug",
        "new", "version", "of", "library", "builds", "with", "Debian", "policy", "große",
        "changes", "to", "configuration", "ist", "nicht", "über", "données", "Ελληνικά",
        "and", "in", "is", "for", "manual", "page", "typo", "Strand", "string", "stray",
    };
    std::mt19937 rng(20270102);
    std::vector<std::string> out;
    for (size_t i = 0; i < kProseRows; i++) {
      const size_t target = 60 + rng() % 80;
      std::string s = "the";
      while (s.size() < target) {
        s += ' ';
        s += kWords[rng() % std::size(kWords)];
      }
      if (i % 64 == 7) s += (i % 128 == 7) ? " Hauptstraße 5" : " Hauptstrasse 5";
      out.push_back(s);
    }
    return out;
  }();
  return rows;
}

struct ProsePattern {
  const char *name;
  const char *pattern;
  long matches;  // rows of ProseRows() it matches; -1: not checked
};

// A rare literal (a set of two, or its common factor stra), a literal in
// every row (its .*-and-literal shape answered outright, and one ICU must
// still run), and no literal at all.
const ProsePattern kProsePatterns[] = {
    {"RareLiteral", ".*stra(ß|ss)e.*", kProseRows / 64},
    {"EveryRowDotStar", ".*the.*", kProseRows},
    {"EveryRowIcu", "the .*\\p{Ll}+.*", kProseRows},
    {"NoLiteral", ".*\\p{Lu}\\p{Ll}+\\p{Lu}.*", -1},
};

void CheckProse(benchmark::State &state, long matches, long perPass) {
  if (perPass >= 0 && matches != static_cast<long>(state.iterations()) * perPass) {
    state.SkipWithError("wrong match count");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kProseRows));
}

// The baseline: setText and matches on a precompiled expression, over the
// rows as UTF-16 already, with the module's budget set per row.
void ProseBare(benchmark::State &state, const ProsePattern &p) {
  std::vector<std::u16string> rows;
  for (const std::string &s : ProseRows()) rows.push_back(tabulon::utf8_to_utf16(s));
  const std::u16string pattern = tabulon::utf8_to_utf16(p.pattern);
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression *pExpr =
      uregex_open(reinterpret_cast<const UChar *>(pattern.c_str()), -1, 0, nullptr, &status);
  long matches = 0;
  for (auto _ : state) {
    for (const std::u16string &row : rows) {
      uregex_setTimeLimit(pExpr, 1000 + static_cast<int32_t>(row.size()) / 100, &status);
      uregex_setText(pExpr, reinterpret_cast<const UChar *>(row.c_str()), -1, &status);
      matches += uregex_matches(pExpr, 0, &status) ? 1 : 0;
    }
  }
  uregex_close(pExpr);
  if (U_FAILURE(status)) state.SkipWithError(u_errorName(status));
  CheckProse(state, matches, p.matches);
}

// regexp() through one call site, the rows held by the host as UTF-16.
void ProseModule(benchmark::State &state, const ProsePattern &p) {
  Connection conn;
  OpenConnection(conn, true);
  const Value pattern = PatternValue(p.pattern, true);
  std::vector<std::vector<Value>> rows;
  for (const std::string &s : ProseRows()) rows.push_back({pattern, Value::text16(tabulon::utf8_to_utf16(s))});
  Statement stmt(conn);
  const int site = stmt.add_call_site("regexp", 2);
  long matches = 0;
  for (auto _ : state) {
    for (const std::vector<Value> &row : rows) {
      const CallResult r = stmt.call(site, row);
      if (r.kind != ResultKind::Integer) {
        state.SkipWithError(r.error.c_str());
        return;
      }
      matches += r.integer;
    }
  }
  CheckProse(state, matches, p.matches);
}

// Registered at run time: one pair per pattern.
void RegisterProse() {
  for (const ProsePattern &p : kProsePatterns) {
    benchmark::RegisterBenchmark((std::string("BM_ProseBare/") + p.name).c_str(),
                                 [&p](benchmark::State &st) { ProseBare(st, p); })
        ->ComputeStatistics("min", Fastest);
    benchmark::RegisterBenchmark((std::string("BM_ProseModule/") + p.name).c_str(),
                                 [&p](benchmark::State &st) { ProseModule(st, p); })
        ->ComputeStatistics("min", Fastest);
  }
}

// The machine is shared, and others' load only ever adds time: the fastest
// repetition is the least disturbed one.

BENCHMARK(BM_BareIcuLoop)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_BareIcuLoopFreshCopies)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_BareIcuLoopWithLimit)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_CachedUtf16)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_CachedUtf8)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_CompileEachRow)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_EngineCallFloor)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ExponentialCatalogue)->ComputeStatistics("min", Fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NeedleScanOneMiB)->ComputeStatistics("min", Fastest)->Unit(benchmark::kMillisecond);

void PrintRatio(const RatioReporter &r, const char *label, const char *num, const char *den,
                const char *target) {
  const double a = r.Time(num);
  const double b = r.Time(den);
  if (a <= 0 || b <= 0) return;
  std::printf("%-44s %6.2fx   %7.0f ns/row vs %5.0f ns/row   (%s)\n", label, a / b,
              a / kSubjects, b / kSubjects, target);
}

}  // namespace

int main(int argc, char **argv) {
  RegisterProse();
  RatioReporter reporter;
  if (!RunInterleaved(argc, argv, reporter)) return 1;
  std::printf("\nper-row ratios (CPU time, fastest repetition, %zu rows of %zu bytes per iteration):\n", kSubjects,
              kSubjectBytes);
  PrintRatio(reporter, "cached (UTF-16 args) / bare ICU loop", "BM_CachedUtf16", "BM_BareIcuLoop",
             "target <= 1.3");
  PrintRatio(reporter, "cached (UTF-8 args) / bare ICU loop", "BM_CachedUtf8", "BM_BareIcuLoop",
             "target <= 1.3");
  PrintRatio(reporter, "cached (UTF-16 args) / bare, fresh copies", "BM_CachedUtf16",
             "BM_BareIcuLoopFreshCopies", "target <= 1.3");
  PrintRatio(reporter, "bare loop with a limit per row / bare loop", "BM_BareIcuLoopWithLimit",
             "BM_BareIcuLoop", "the limit's own cost");
  PrintRatio(reporter, "compile each row / cached (UTF-16)", "BM_CompileEachRow", "BM_CachedUtf16",
             "target >= 5");
  PrintRatio(reporter, "engine call floor / bare ICU loop", "BM_EngineCallFloor", "BM_BareIcuLoop",
             "the engine's share");
  const double catalogue = reporter.Time("BM_ExponentialCatalogue");
  const double scan = reporter.Time("BM_NeedleScanOneMiB");
  if (catalogue > 0 && scan > 0) {
    std::printf("%-44s %6.0fx   %7.0f ms for %zu patterns vs %5.1f ms   (target <= 300)\n",
                "exponential catalogue / one 1 MiB scan", catalogue / scan, catalogue,
                Catalogue().size(), scan);
  }
  std::printf("\nprefilter over %zu prose rows (UTF-16 held by the host), regexp() / bare setText + matches:\n",
              kProseRows);
  for (const ProsePattern &p : kProsePatterns) {
    const double a = reporter.Time(std::string("BM_ProseModule/") + p.name);
    const double b = reporter.Time(std::string("BM_ProseBare/") + p.name);
    if (a <= 0 || b <= 0) continue;
    std::printf("  %-16s %-32s %6.2fx   %7.0f ns/row vs %5.0f ns/row\n", p.name, p.pattern, a / b,
                a / kProseRows, b / kProseRows);
  }
  return 0;
}
