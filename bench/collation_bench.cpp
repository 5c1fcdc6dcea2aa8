// Sorting 100,000 short strings through a collation that icu_load_collation
// registered, against the same stable sort calling ucol_strcoll directly on
// texts converted to UTF-16 beforehand: through Connection::sort, and
// comparison by comparison through Connection::compare on values, as a
// statement's ORDER BY does. The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>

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
using tabulon::Value;

constexpr size_t kTexts = 100000;
const char kLocale[] = "de_DE";

// Words of 3 to 10 letters, some of them accented or upper case, so that the
// collator sees more than one level.
const std::vector<std::string> &Texts() {
  static const std::vector<std::string> texts = [] {
    std::mt19937 rng(20240601);
    const std::vector<std::string> letters = {
        "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n",
        "o", "p", "r", "s", "t", "u", "w", "z", "A", "E", "S", "\xC3\xA4",
        "\xC3\xB6", "\xC3\xBC", "\xC3\x9F", "\xC3\xA9", "\xC3\x84"};
    std::vector<std::string> out;
    out.reserve(kTexts);
    for (size_t i = 0; i < kTexts; i++) {
      std::string s;
      const size_t n = 3 + rng() % 8;
      for (size_t k = 0; k < n; k++) s += letters[rng() % letters.size()];
      out.push_back(s);
    }
    return out;
  }();
  return texts;
}

std::vector<std::u16string> Texts16() {
  std::vector<std::u16string> out;
  out.reserve(kTexts);
  for (const std::string &s : Texts()) out.push_back(tabulon::utf8_to_utf16(s));
  return out;
}

void OpenWithCollation(Connection &conn) {
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
    std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
    std::abort();
  }
  const CallResult r = conn.call("icu_load_collation", {Value::text(kLocale), Value::text("c")});
  if (!r.is_null()) {
    std::fprintf(stderr, "icu_load_collation failed: %s\n", tabulon::describe(r).c_str());
    std::abort();
  }
}

// Connection::sort, from UTF-8 texts as a statement would hand them over.
void BM_EngineSort(benchmark::State &state) {
  Connection conn;
  OpenWithCollation(conn);
  std::vector<std::string> texts;
  for (auto _ : state) {
    state.PauseTiming();
    texts = Texts();
    state.ResumeTiming();
    if (!conn.sort("c", texts)) state.SkipWithError("no collation");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTexts));
}

// The baseline: the same stable sort of an index over pre-converted UTF-16
// texts (the engine sorts an index too), calling ucol_strcoll directly.
void BM_DirectUcolStrcoll(benchmark::State &state) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator *pColl = ucol_open(kLocale, &status);
  if (U_FAILURE(status)) {
    state.SkipWithError(u_errorName(status));
    return;
  }
  const std::vector<std::u16string> texts = Texts16();
  std::vector<size_t> order(kTexts);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kTexts; i++) order[i] = i;
    state.ResumeTiming();
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const std::u16string &x = texts[a];
      const std::u16string &y = texts[b];
      return ucol_strcoll(pColl, x.data(), static_cast<int32_t>(x.size()), y.data(),
                          static_cast<int32_t>(y.size())) == UCOL_LESS;
    });
    benchmark::DoNotOptimize(order.data());
  }
  ucol_close(pColl);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTexts));
}

// The registered compare callback reached through Connection::compare16, on
// the same pre-converted texts: what the module's callback and the engine's
// look-up of the name add to ucol_strcoll.
void BM_RegisteredCallback(benchmark::State &state) {
  Connection conn;
  OpenWithCollation(conn);
  if (!conn.has_collation("c")) {
    state.SkipWithError("no collation");
    return;
  }
  const std::vector<std::u16string> texts = Texts16();
  std::vector<size_t> order(kTexts);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kTexts; i++) order[i] = i;
    state.ResumeTiming();
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      int cmp = 0;
      conn.compare16("c", texts[a], texts[b], &cmp);
      return cmp < 0;
    });
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTexts));
}

// An index sorted through Connection::compare, one call per comparison, on
// values held in the given form: UTF-16 (as ORDER BY keeps its collated keys)
// or UTF-8 (converted for the callback on every comparison).
void CompareSort(benchmark::State &state, bool utf16) {
  Connection conn;
  OpenWithCollation(conn);
  std::vector<Value> values;
  values.reserve(kTexts);
  for (const std::string &s : Texts()) {
    values.push_back(utf16 ? Value::text16(tabulon::utf8_to_utf16(s)) : Value::text(s));
  }
  std::vector<size_t> order(kTexts);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kTexts; i++) order[i] = i;
    state.ResumeTiming();
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      int cmp = 0;
      conn.compare("c", values[a], values[b], &cmp);
      return cmp < 0;
    });
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTexts));
}

void BM_CompareSortUtf16Values(benchmark::State &state) { CompareSort(state, true); }
void BM_CompareSortUtf8Values(benchmark::State &state) { CompareSort(state, false); }

// The machine is shared, and others' load only ever adds time: the fastest
// repetition is the least disturbed one.

BENCHMARK(BM_DirectUcolStrcoll)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_RegisteredCallback)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_EngineSort)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_CompareSortUtf16Values)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_CompareSortUtf8Values)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

void PrintRatio(const RatioReporter &r, const char *label, const char *num, const char *den,
                const char *target) {
  const double a = r.Time(num);
  const double b = r.Time(den);
  if (a <= 0 || b <= 0) return;
  std::printf("%-44s %6.2fx   %7.1f ms vs %7.1f ms   (%s)\n", label, a / b, a, b, target);
}

}  // namespace

int main(int argc, char **argv) {
  RatioReporter reporter;
  if (!RunInterleaved(argc, argv, reporter)) return 1;
  std::printf("\nsorting %zu texts (CPU time, fastest repetition):\n", kTexts);
  PrintRatio(reporter, "engine sort / direct ucol_strcoll", "BM_EngineSort", "BM_DirectUcolStrcoll",
             "target <= 1.2");
  PrintRatio(reporter, "compare16 / direct ucol_strcoll", "BM_RegisteredCallback",
             "BM_DirectUcolStrcoll", "the callback's and the look-up's share");
  PrintRatio(reporter, "compare, UTF-16 values / direct ucol_strcoll",
             "BM_CompareSortUtf16Values", "BM_DirectUcolStrcoll",
             "ORDER BY's path, a call a comparison");
  PrintRatio(reporter, "compare, UTF-8 values / direct ucol_strcoll", "BM_CompareSortUtf8Values",
             "BM_DirectUcolStrcoll", "converted per comparison");
  return 0;
}
