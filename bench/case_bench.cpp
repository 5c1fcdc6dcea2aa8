// upper() and lower() of the module, called through a statement's call site
// on lines held as UTF-16, against a bare u_strToUpper / u_strToLower loop
// over the same lines into one reused buffer. The engine's own share of a
// call (its argument and result handling, the host heap, and the UTF-8 copy
// it keeps of every text result) is measured with copy16(), a callback that
// hands back its argument as the module hands back a result, and the ratios
// are printed with and without it. Pure ASCII lines (English
// words), and German, Greek and Turkish lines under their languages. Each
// pair runs in the same process, interleaved and repeated; the ratios are
// printed after the runs.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"
#include "engine/connection.h"
#include "host/tabulon3_host.h"
#include "ratio_reporter.h"
#include "engine/routines.h"
#include "engine/value.h"

namespace {

using tabulon::CallResult;
using tabulon::Connection;
using tabulon::Statement;
using tabulon::Value;

// Every benchmark iteration passes over all of these lines, so a reported time is for 20,000
// calls, not for one.
constexpr size_t kLines = 20000;
// A lower bound on a line's UTF-8 length, since Lines adds words until it is reached. Bare also
// sizes its output buffer from it.
constexpr size_t kLineBytes = 80;

[[noreturn]] void Die(const std::string &why) {
  std::fprintf(stderr, "case_bench: %s\n", why.c_str());
  std::exit(1);
}

// A missing or empty list ends the run, because Lines takes a remainder by words.size().
std::vector<std::string> Words(const char *path, bool bAsciiOnly) {
  std::vector<std::string> out = corpus::read_words(path);
  if (out.empty()) Die(std::string("cannot read ") + path);
  if (bAsciiOnly) {
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const std::string &w) {
                               // In UTF-8 each byte of a non-ASCII character has its top bit set,
                               // so a single such byte is enough to drop the word.
                               return std::any_of(w.begin(), w.end(), [](char c) { return (c & 0x80) != 0; });
                             }),
              out.end());
  }
  return out;
}

// Lines of about kLineBytes bytes of words picked by a fixed generator.
std::vector<std::u16string> Lines(const std::vector<std::string> &words) {
  std::vector<std::u16string> out;
  // The generator restarts from the same seed on every call, so the same word list gives the same
  // lines in every run.
  uint32_t x = 12345;
  for (size_t i = 0; i < kLines; i++) {
    std::string line;
    // The length is tested before a word is added, so a line overshoots by part of its last word:
    // at 78 bytes, a space and a 5-byte word make it 84.
    while (line.size() < kLineBytes) {
      // The unsigned product wraps modulo 2^32, which the generator relies on.
      x = x * 1664525u + 1013904223u;
      if (!line.empty()) line += ' ';
      // The low 8 bits are shifted out because they repeat with short periods; with an odd
      // multiplier and an odd increment the lowest bit merely alternates.
      line += words[(x >> 8) % words.size()];
    }
    // The length was counted in UTF-8, so Greek lines come out shorter in UTF-16: a Greek letter
    // of two bytes becomes one unit.
    out.push_back(tabulon::utf8_to_utf16(line));
  }
  return out;
}

// Built on the first call and kept until exit. That call happens while the arguments of Module or
// Bare are evaluated, before the timing loop, and both sides of a pair then read the same vector.
const std::vector<std::u16string> &Ascii() {
  static const auto lines = Lines(Words(corpus::kEnglish, true));
  return lines;
}
const std::vector<std::u16string> &German() {
  static const auto lines = Lines(Words(corpus::kGerman, false));
  return lines;
}
const std::vector<std::u16string> &Greek() {
  // Accented words matter here: under "el" ICU's upper casing drops the tonos, so "ώρα" becomes
  // "ΩΡΑ".
  static const auto lines = Lines({"Η", "γλώσσα", "είναι", "ελληνική", "καλημέρα", "ευχαριστώ",
                                   "άνθρωπος", "θάλασσα", "ουρανός", "σοφός", "ΆΛΦΑ", "ώρα",
                                   "Ελλάδα", "νερό", "φως", "ήλιος", "και", "το"});
  return lines;
}
const std::vector<std::u16string> &Turkish() {
  // Words with dotted and dotless i, whose mapping depends on the locale: under "tr" "kitap"
  // becomes "KİTAP" and "Iğdır" lowers to "ığdır".
  static const auto lines = Lines({"Türkçe", "ılık", "İstanbul", "şehir", "çiçek", "ağaç", "göz",
                                   "kitap", "ışık", "Iğdır", "dil", "gün", "yıldız", "öğretmen",
                                   "su", "ve", "bir", "için"});
  return lines;
}

// A result buffer from the host heap, filled with the argument and handed
// over with its destructor: the module's ownership work without the mapping.
void FreeResult(void *p) { tabulon::host_routines()->mem_free(p); }
void Copy16Func(HostContext *pCtx, int, HostValue **apArg) {
  const HostRoutines *api = tabulon::host_routines();
  const void *z = api->arg_utf16(apArg[0]);
  // A count of bytes, not of UTF-16 units, as the allocation, the memcpy and the result call below
  // all take it.
  const int n = api->arg_utf16_bytes(apArg[0]);
  void *pOut = api->mem_resize(nullptr, n);
  if (pOut == nullptr) {
    api->set_nomem_result(pCtx);
    return;
  }
  std::memcpy(pOut, z, static_cast<size_t>(n));
  // The buffer is the host's from here on, to be released through FreeResult, so this function
  // must not free it.
  api->set_utf16_result(pCtx, pOut, n, FreeResult);
}

Connection &Conn() {
  // One connection serves all module runs. It is held by a pointer that is not deleted, so its
  // destructor does not run among the static destructors at exit.
  static Connection *conn = [] {
    auto *c = new Connection;
    std::string error;
    if (c->load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
      Die("cannot load the module: " + error);
    }
    c->set_preferred_text_rep(tabulon::TextRep::Utf16);
    // Registered for one argument, so Module must be given a null locale when it calls copy16.
    if (tabulon::host_routines()->register_function(c->handle(), "copy16", 1,
                                                    ENC_UTF16 | FLAG_DETERMINISTIC, nullptr,
                                                    Copy16Func, nullptr, nullptr) != 0) {
      Die("cannot register copy16");
    }
    return c;
  }();
  return *conn;
}

void Module(benchmark::State &state, const char *fn, const std::vector<std::u16string> &lines,
            const char *locale) {
  Statement stmt(Conn());
  // The argument count fixed here has to match the values built below: the line alone, or the line
  // and its locale.
  const int site = stmt.add_call_site(fn, locale ? 2 : 1);
  // The values are built before the timing loop, so converting and allocating the arguments is not
  // measured.
  std::vector<std::vector<Value>> args;
  for (const auto &l : lines) {
    args.push_back({Value::text16(l)});
    if (locale) args.back().push_back(Value::text(locale));
  }
  CallResult r;
  for (auto _ : state) {
    for (const auto &a : args) {
      stmt.call_into(site, a.data(), a.size(), &r);
      benchmark::DoNotOptimize(r.text16.data());
    }
  }
  // Checked once after the loop, on the last call's result, to keep the test out of the timing.
  if (r.kind != tabulon::ResultKind::Text) Die(std::string(fn) + " answered no text");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}

void Bare(benchmark::State &state, bool bUpper, const std::vector<std::u16string> &lines,
          const char *locale) {
  // 384 units, ample room for lines that grow when mapped, as "ß" becomes "SS".
  std::vector<UChar> out(4 * kLineBytes + 64);
  for (auto _ : state) {
    for (const auto &l : lines) {
      // Reset for each line, because ICU functions return without working when the status already
      // holds a failure.
      UErrorCode st = U_ZERO_ERROR;
      const auto *src = reinterpret_cast<const UChar *>(l.data());
      const int32_t n = static_cast<int32_t>(l.size());
      const int32_t cap = static_cast<int32_t>(out.size());
      const int32_t m = bUpper ? u_strToUpper(out.data(), cap, src, n, locale, &st)
                               : u_strToLower(out.data(), cap, src, n, locale, &st);
      benchmark::DoNotOptimize(m);
      // A result too long for the buffer sets a failure status too, so the run ends instead of
      // timing a cut-off mapping.
      if (U_FAILURE(st)) Die(u_errorName(st));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}

void BM_UpperAscii(benchmark::State &s) { Module(s, "upper", Ascii(), nullptr); }
void BM_IcuUpperAscii(benchmark::State &s) { Bare(s, true, Ascii(), nullptr); }
void BM_LowerAscii(benchmark::State &s) { Module(s, "lower", Ascii(), nullptr); }
void BM_IcuLowerAscii(benchmark::State &s) { Bare(s, false, Ascii(), nullptr); }
// Has no bare counterpart; main subtracts its time from those of upper() and lower().
void BM_EngineCopyAscii(benchmark::State &s) { Module(s, "copy16", Ascii(), nullptr); }
// The names of the German, Greek and Turkish runs follow a pattern that main rebuilds from
// strings, so a rename here needs one there.
void BM_UpperGerman(benchmark::State &s) { Module(s, "upper", German(), "de"); }
void BM_IcuUpperGerman(benchmark::State &s) { Bare(s, true, German(), "de"); }
void BM_LowerGerman(benchmark::State &s) { Module(s, "lower", German(), "de"); }
void BM_IcuLowerGerman(benchmark::State &s) { Bare(s, false, German(), "de"); }
void BM_UpperGreek(benchmark::State &s) { Module(s, "upper", Greek(), "el"); }
void BM_IcuUpperGreek(benchmark::State &s) { Bare(s, true, Greek(), "el"); }
void BM_LowerGreek(benchmark::State &s) { Module(s, "lower", Greek(), "el"); }
void BM_IcuLowerGreek(benchmark::State &s) { Bare(s, false, Greek(), "el"); }
void BM_UpperTurkish(benchmark::State &s) { Module(s, "upper", Turkish(), "tr"); }
void BM_IcuUpperTurkish(benchmark::State &s) { Bare(s, true, Turkish(), "tr"); }
void BM_LowerTurkish(benchmark::State &s) { Module(s, "lower", Turkish(), "tr"); }
void BM_IcuLowerTurkish(benchmark::State &s) { Bare(s, false, Turkish(), "tr"); }

// (num - less) / den; less may be null.
void PrintRatio(const RatioReporter &r, const char *label, const char *num, const char *den,
                const char *target, const char *less = nullptr) {
  // With num at 30 ms, less at 10 ms and den at 40 ms, a is 20 and the ratio prints as 0.50x; the
  // first time printed is the reduced 20 ms.
  const double a = r.Time(num) - (less ? r.Time(less) : 0.0), b = r.Time(den);
  // Leaves the row out when a time it needs is not positive, before the division by b.
  if (r.Time(num) <= 0 || b <= 0 || (less && r.Time(less) <= 0)) return;
  std::printf("%-44s %6.2fx   %8.2f ms vs %8.2f ms   (target %s)\n", label, a / b, a, b,
              target);
}

}  // namespace

// BENCHMARK registers the function under its own name, which is the key PrintRatio looks up.
#define CASE_BENCHMARK(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest)
CASE_BENCHMARK(BM_UpperAscii);
CASE_BENCHMARK(BM_IcuUpperAscii);
CASE_BENCHMARK(BM_LowerAscii);
CASE_BENCHMARK(BM_EngineCopyAscii);
CASE_BENCHMARK(BM_IcuLowerAscii);
CASE_BENCHMARK(BM_UpperGerman);
CASE_BENCHMARK(BM_IcuUpperGerman);
CASE_BENCHMARK(BM_LowerGerman);
CASE_BENCHMARK(BM_IcuLowerGerman);
CASE_BENCHMARK(BM_UpperGreek);
CASE_BENCHMARK(BM_IcuUpperGreek);
CASE_BENCHMARK(BM_LowerGreek);
CASE_BENCHMARK(BM_IcuLowerGreek);
CASE_BENCHMARK(BM_UpperTurkish);
CASE_BENCHMARK(BM_IcuUpperTurkish);
CASE_BENCHMARK(BM_LowerTurkish);
CASE_BENCHMARK(BM_IcuLowerTurkish);

int main(int argc, char **argv) {
  RatioReporter reporter;
  const bool ok = RunInterleaved(argc, argv, reporter);
  if (ok) {
    std::printf("\n%zu lines of about %zu bytes, module call / bare ICU loop, fastest repetition:\n",
                kLines, kLineBytes);
    PrintRatio(reporter, "upper(ASCII line) / u_strToUpper", "BM_UpperAscii", "BM_IcuUpperAscii",
               "<= 0.5x");
    // Both against u_strToUpper, the costlier of the two bare loops; and
    // lower() against its own, u_strToLower, whose ASCII path is fast.
    PrintRatio(reporter, "lower(ASCII line) / u_strToUpper", "BM_LowerAscii", "BM_IcuUpperAscii",
               "<= 0.5x");
    PrintRatio(reporter, "lower(ASCII line) / u_strToLower", "BM_LowerAscii", "BM_IcuLowerAscii",
               "info");
    PrintRatio(reporter, "upper(ASCII line) beyond the engine's copy", "BM_UpperAscii",
               "BM_IcuUpperAscii", "<= 0.5x", "BM_EngineCopyAscii");
    PrintRatio(reporter, "lower(ASCII line) beyond the engine's copy", "BM_LowerAscii",
               "BM_IcuLowerAscii", "<= 0.5x", "BM_EngineCopyAscii");
    PrintRatio(reporter, "the engine's copy / u_strToLower", "BM_EngineCopyAscii",
               "BM_IcuLowerAscii", "info");
    for (const char *lang : {"German", "Greek", "Turkish"}) {
      for (const char *dir : {"Upper", "Lower"}) {
        // "Upper" and "German" give BM_UpperGerman over BM_IcuUpperGerman. The strings are named
        // variables so that their c_str() pointers stay valid during the call.
        const std::string num = std::string("BM_") + dir + lang;
        const std::string den = std::string("BM_Icu") + dir + lang;
        const std::string label = std::string(dir) + "(" + lang + " line) / bare ICU";
        PrintRatio(reporter, label.c_str(), num.c_str(), den.c_str(), "no slower than before");
      }
    }
  }
  return ok ? 0 : 1;
}
