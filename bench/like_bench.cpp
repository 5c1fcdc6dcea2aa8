// like() in the module against the recursive reference matcher and, for a
// plain substring search, against glibc's strcasestr. Every comparison runs
// its baseline in the same process and the summary at the end prints the
// ratios.
//
// The module is only reachable through the engine, so it is measured through
// a Statement call site (the bare matcher plus one engine call: argument
// conversion, the call context, the result) and through Connection::call (a
// statement of its own per call). The reference is measured both bare and
// behind the very same engine call, registered on the connection as
// oracle_like() with a callback shaped like the module's, so that one ratio
// compares matcher with matcher and the other shows what the engine adds.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unicode/uchar.h>

#include "engine/connection.h"
#include "engine/heap.h"
#include "host/tabulon3_host.h"
#include "like_oracle.h"
#include "engine/routines.h"
#include "engine/value.h"

namespace {

using tabulon::Connection;
using tabulon::Statement;
using tabulon::Value;

// The reference behind a host callback that fetches and answers exactly as
// the module's does.
void OracleLikeFunc(HostContext *pCtx, int nArg, HostValue **apArg) {
  const HostRoutines *api = tabulon::host_routines();
  auto arg = [&](int i) {
    return like_oracle::Arg{api->arg_utf8(apArg[i]), api->arg_utf8_bytes(apArg[i])};
  };
  const like_oracle::Outcome o =
      like_oracle::like(nArg, arg(0), arg(1), nArg == 3 ? arg(2) : like_oracle::Arg{});
  switch (o.kind) {
    case like_oracle::Kind::Int: api->set_int_result(pCtx, o.value); break;
    case like_oracle::Kind::Error: api->set_error_result(pCtx, o.error.c_str(), -1); break;
    case like_oracle::Kind::Null: break;
  }
}

// The module's matcher as it was before the segment searches (one retry
// point, every position tried), kept here so that the ordinary patterns can
// show in one run that they are no slower than before.
namespace previous {

inline uint32_t Fold(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  return static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}
inline const unsigned char *Skip(const unsigned char *z) {
  like_oracle::detail::skip(&z);
  return z;
}

int Compare(const unsigned char *zPattern, const unsigned char *zString, uint32_t uEsc) {
  using like_oracle::detail::read;
  constexpr uint32_t MATCH_ALL = 0x25, MATCH_ONE = 0x5F;
  const unsigned char *zRetryPattern = nullptr, *zRetryString = nullptr;
  bool bAfterEscape = false;
  const auto bFixedTail = [uEsc](const unsigned char *z, long *pnChar) {
    bool bEscaped = false;
    long nChar = 0;
    for (;;) {
      const uint32_t c = read(&z);
      if (c == 0) break;
      if (c == MATCH_ALL && !bEscaped && c != uEsc) return false;
      if (c == uEsc && !bEscaped) {
        bEscaped = true;
        continue;
      }
      nChar++;
      bEscaped = false;
    }
    *pnChar = nChar;
    return true;
  };
  for (;;) {
    const uint32_t uPattern = read(&zPattern);
    bool bMatched;
    if (uPattern == 0) {
      if (*zString == 0) return 1;
      bMatched = false;
    } else if (uPattern == MATCH_ALL && !bAfterEscape && uPattern != uEsc) {
      while (*zPattern == MATCH_ALL || *zPattern == MATCH_ONE) {
        if (*zPattern == MATCH_ONE) {
          if (*zString == 0) return 0;
          zString = Skip(zString);
        }
        zPattern++;
      }
      if (*zPattern == 0) return 1;
      if (*zString == 0) return 0;
      long nTail;
      if (bFixedTail(zPattern, &nTail)) {
        long nLeft = 0;
        for (const unsigned char *z = zString; *z != 0; z = Skip(z)) nLeft++;
        if (nTail == 0 || nLeft < nTail) return 0;
        for (; nLeft > nTail; nLeft--) zString = Skip(zString);
        zRetryPattern = nullptr;
        continue;
      }
      zRetryPattern = zPattern;
      zRetryString = zString;
      continue;
    } else if (uPattern == MATCH_ONE && !bAfterEscape && uPattern != uEsc) {
      bMatched = *zString != 0;
      if (bMatched) zString = Skip(zString);
    } else if (uPattern == uEsc && !bAfterEscape) {
      bAfterEscape = true;
      continue;
    } else {
      const uint32_t uString = read(&zString);
      bMatched = uString != 0 && Fold(uString) == Fold(uPattern);
      bAfterEscape = false;
    }
    if (bMatched) continue;
    if (zRetryPattern == nullptr) return 0;
    zRetryString = Skip(zRetryString);
    const uint32_t uFirst = *zRetryPattern;
    if (uFirst < 0x80 && uFirst != uEsc) {
      const unsigned char cLower = static_cast<unsigned char>(Fold(uFirst));
      const unsigned char cUpper =
          (cLower >= 'a' && cLower <= 'z') ? static_cast<unsigned char>(cLower - 0x20) : cLower;
      for (unsigned char c = *zRetryString;
           static_cast<unsigned char>(c - 1) < 0x7F && c != cLower && c != cUpper;
           c = *zRetryString) {
        zRetryString++;
      }
    }
    if (*zRetryString == 0) return 0;
    zPattern = zRetryPattern;
    zString = zRetryString;
    bAfterEscape = false;
  }
}

}  // namespace previous

// The previous matcher behind the same kind of callback (two arguments, no
// escape; the benchmark's inputs need no more).
void PreviousLikeFunc(HostContext *pCtx, int, HostValue **apArg) {
  const HostRoutines *api = tabulon::host_routines();
  const unsigned char *zPattern = api->arg_utf8(apArg[0]);
  const unsigned char *zString = api->arg_utf8(apArg[1]);
  if (api->arg_utf8_bytes(apArg[0]) > 50000) {
    api->set_error_result(pCtx, like_oracle::kTooComplex, -1);
    return;
  }
  if (zPattern == nullptr || zString == nullptr) return;
  api->set_int_result(pCtx, previous::Compare(zPattern, zString, 0));
}

Connection &Conn() {
  static Connection *conn = [] {
    auto *c = new Connection;
    std::string error;
    if (c->load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
      std::fprintf(stderr, "like_bench: cannot load the module: %s\n", error.c_str());
      std::exit(1);
    }
    if (tabulon::host_routines()->register_function(c->handle(), "oracle_like", 2,
                                                    ENC_UTF8 | FLAG_DETERMINISTIC, nullptr,
                                                    OracleLikeFunc, nullptr, nullptr) != 0) {
      std::fprintf(stderr, "like_bench: cannot register oracle_like\n");
      std::exit(1);
    }
    if (tabulon::host_routines()->register_function(c->handle(), "previous_like", 2,
                                                    ENC_UTF8 | FLAG_DETERMINISTIC, nullptr,
                                                    PreviousLikeFunc, nullptr, nullptr) != 0) {
      std::fprintf(stderr, "like_bench: cannot register previous_like\n");
      std::exit(1);
    }
    return c;
  }();
  return *conn;
}

// ---- Inputs ---------------------------------------------------------------------

// Words appended until the text has nBytes bytes (never cutting a character),
// chosen so that the literals of the patterns below start often and finish
// never.
std::string Filler(const std::vector<const char *> &words, size_t nBytes, uint32_t seed) {
  std::string s;
  uint32_t x = seed;
  for (;;) {
    x = x * 1664525u + 1013904223u;
    const char *w = words[(x >> 16) % words.size()];
    if (s.size() + std::strlen(w) + 1 > nBytes) break;
    s += w;
    s += ' ';
  }
  while (s.size() < nBytes) s += ' ';
  return s;
}

const std::vector<const char *> kAsciiWords = {"lorem", "ipsum", "need", "dolor", "sit",
                                               "amet",  "nearly", "needy", "done", "and",
                                               "in",    "end",    "node",  "bread", "a"};
const std::vector<const char *> kOtherWords = {"straße", "ärger", "σοφός", "ωμέγα", "москва",
                                               "über",   "nä",    "näh",   "café",  "ĳssel",
                                               "ǆungla", "nädl",  "kāne",  "δ"};

struct Alphabet {
  const char *name;
  const std::vector<const char *> *words;
  // Patterns (prefix, contains, _ and %) and the string's head and tail that
  // make each of them match only after a scan of the whole string.
  const char *prefix, *contains, *wild;
  const char *head, *tail;
};

const Alphabet kAscii = {"ascii", &kAsciiWords, "abc%", "%needle%", "a_c%d", "ABC ", " NeEdLe d"};
const Alphabet kOther = {"non-ascii", &kOtherWords, "äbc%", "%nädel%", "ä_c%d", "ÄBC ",
                         " NÄDEL d"};

std::string Subject(const Alphabet &a, size_t nBytes) {
  const std::string head = a.head, tail = a.tail;
  return head + Filler(*a.words, nBytes - head.size() - tail.size(), 7) + tail;
}

// ---- Ways of calling -------------------------------------------------------------

// One call; false on a wrong answer.
using Op = std::function<bool()>;

Op StatementOp(const char *fn, const std::string &pattern, const std::string &string,
               int64_t want) {
  auto stmt = std::make_shared<Statement>(Conn());
  const int site = stmt->add_call_site(fn, 2);
  const std::vector<Value> args{Value::text(pattern), Value::text(string)};
  return [=] {
    const tabulon::CallResult r = stmt->call(site, args);
    return r.kind == tabulon::ResultKind::Integer && r.integer == want;
  };
}

// The same call with the host refusing the first allocation of each call,
// as when memory is short: the matcher then searches without workspace.
Op RefusedStatementOp(const std::string &pattern, const std::string &string, int64_t want) {
  const Op op = StatementOp("like", pattern, string, want);
  return [=] {
    tabulon::heap_fail_nth_resize(1);
    const bool ok = op();
    tabulon::heap_fail_nth_resize(0);
    return ok;
  };
}

Op ConnectionOp(const std::string &pattern, const std::string &string, int64_t want) {
  const Value p = Value::text(pattern), s = Value::text(string);
  return [=] {
    const tabulon::CallResult r = Conn().call("like", {p, s});
    return r.kind == tabulon::ResultKind::Integer && r.integer == want;
  };
}

Op BareOracleOp(const std::string &pattern, const std::string &string, int64_t want) {
  return [=] {
    const int r = like_oracle::compare(reinterpret_cast<const unsigned char *>(pattern.c_str()),
                                       reinterpret_cast<const unsigned char *>(string.c_str()), 0);
    benchmark::DoNotOptimize(r);
    return r == want;
  };
}

Op StrcasestrOp(const std::string &text, const std::string &needle, bool bFound = true) {
  return [=] {
    const char *z = strcasestr(text.c_str(), needle.c_str());
    benchmark::DoNotOptimize(z);
    return (z != nullptr) == bFound;
  };
}

double TimeBatch(const Op &op, long n, bool *pOk) {
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; i++) {
    if (!op()) *pOk = false;
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Runs subject and baseline in alternating batches of about 50 us each (one
// call when a call takes longer), so that both see the same share of the
// shared machine's load, and reports each side's time per call and their
// ratio as counters.
void RunPair(benchmark::State &state, const std::function<Op()> &makeSubject,
             const std::function<Op()> &makeBaseline) {
  const Op subject = makeSubject(), baseline = makeBaseline();
  bool ok = true;
  auto batch = [&](const Op &op) {
    const double ns = TimeBatch(op, 1, &ok);
    return std::max(1L, static_cast<long>(50e3 / std::max(ns, 1.0)));
  };
  const long nSubject = batch(subject), nBaseline = batch(baseline);
  double nsSubject = 0, nsBaseline = 0;
  long callsSubject = 0, callsBaseline = 0;
  for (auto _ : state) {
    nsSubject += TimeBatch(subject, nSubject, &ok);
    callsSubject += nSubject;
    nsBaseline += TimeBatch(baseline, nBaseline, &ok);
    callsBaseline += nBaseline;
    if (!ok) {
      state.SkipWithError("wrong answer");
      return;
    }
  }
  const double s = nsSubject / static_cast<double>(callsSubject);
  const double b = nsBaseline / static_cast<double>(callsBaseline);
  state.counters["subject_us"] = s / 1e3;
  state.counters["baseline_us"] = b / 1e3;
  state.counters["speedup"] = b / s;
}

// ---- Comparisons and the summary -----------------------------------------------

struct Comparison {
  std::string name;  // of its benchmark
  const char *target;
};
std::vector<Comparison> gComparisons;

void Compare(const std::string &name, std::function<Op()> makeSubject,
             std::function<Op()> makeBaseline, const char *target) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &st) {
    RunPair(st, makeSubject, makeBaseline);
  })->Unit(benchmark::kMicrosecond);
  gComparisons.push_back({name, target});
}

void RegisterOrdinary(const Alphabet &a, size_t nBytes, const char *sizeName) {
  const std::string s = Subject(a, nBytes);
  for (const char *pattern : {a.prefix, a.contains, a.wild}) {
    const std::string p = pattern;
    const std::string base = std::string("ordinary/") + a.name + "/" + sizeName + "/'" + p + "'";
    Compare(base + "/module:stmt-vs-oracle:stmt", [=] { return StatementOp("like", p, s, 1); },
            [=] { return StatementOp("oracle_like", p, s, 1); }, ">= 1x");
    Compare(base + "/module:stmt-vs-previous:stmt", [=] { return StatementOp("like", p, s, 1); },
            [=] { return StatementOp("previous_like", p, s, 1); }, ">= 1x (no slower)");
    Compare(base + "/module:stmt-vs-oracle:bare", [=] { return StatementOp("like", p, s, 1); },
            [=] { return BareOracleOp(p, s, 1); }, "info");
    Compare(base + "/module:conn.call-vs-oracle:bare", [=] { return ConnectionOp(p, s, 1); },
            [=] { return BareOracleOp(p, s, 1); }, "info");
  }
}

void RegisterHostile(int k, size_t n) {
  std::string p;
  for (int i = 0; i < k; i++) p += "%a";
  p += "%b";
  const std::string s(n, 'a');
  Compare("hostile/'%a'x" + std::to_string(k) + "+'%b'/n=" + std::to_string(n) +
              "/module:stmt-vs-oracle:stmt",
          [=] { return StatementOp("like", p, s, 0); },
          [=] { return StatementOp("oracle_like", p, s, 0); }, ">= 1000x");
}

void RegisterNeedle() {
  const std::string text = Filler(kAsciiWords, (1 << 20) - 7, 11) + "needle";
  Compare("needle/1MB/module:stmt-vs-strcasestr",
          [=] { return StatementOp("like", "%needle%", text, 1); },
          [=] { return StrcasestrOp(text, "needle"); }, ">= 1x");
  // The engine's share: a call that fails on the first character still
  // copies and hands over the whole megabyte.
  Compare("needle/1MB/engine-call-alone-vs-strcasestr",
          [=] { return StatementOp("like", "x%", text, 0); },
          [=] { return StrcasestrOp(text, "needle"); }, "info");
}

// The worst shapes a pattern at the length limit can take, each against
// strcasestr over the same subject with a needle of as many literals.
void RegisterWorstCases() {
  {
    const std::string literals = std::string(49997, 'a') + "b";
    const std::string pattern = "%" + literals + "%";
    const std::string subject(1 << 20, 'a');
    Compare("worst/'%'+'a'x49997+'b%'/1MiB/module:stmt-vs-strcasestr",
            [=] { return StatementOp("like", pattern, subject, 0); },
            [=] { return StrcasestrOp(subject, literals, false); }, ">= 0.2x (within 5x)");
  }
  {
    std::string pattern = "%";
    for (int i = 0; i < 12499; i++) pattern += "a_";
    pattern += "b%";
    const std::string literals = std::string(12499, 'a') + "b";
    const std::string subject(50000, 'a');
    Compare("worst/'%'+'a_'x12499+'b%'/50000/module:stmt-vs-strcasestr",
            [=] { return StatementOp("like", pattern, subject, 0); },
            [=] { return StrcasestrOp(subject, literals, false); }, ">= 0.002x (within 500x)");
  }
}

// The worst shapes again, and the long stretches that need the heap, with
// the heap refused against the same call given it.
void RegisterRefused() {
  const auto add = [](const std::string &name, const std::string &pattern,
                      const std::string &subject, int64_t want) {
    Compare("refused/" + name + "/module:no-workspace-vs-workspace",
            [=] { return RefusedStatementOp(pattern, subject, want); },
            [=] { return StatementOp("like", pattern, subject, want); }, ">= 0.2x (within 5x)");
  };
  add("'%'+'a'x49997+'b%'/1MiB", "%" + std::string(49997, 'a') + "b%", std::string(1 << 20, 'a'), 0);
  {
    std::string subject;
    for (int i = 0; i < 20; i++) subject += std::string(48999, 'a') + "é";
    add("'%'+'a'x49000+'b%'/('a'x48999+'é')x20", "%" + std::string(49000, 'a') + "b%", subject, 0);
  }
  {
    // A stretch of 20,000 characters against 200 KB of near misses.
    std::string subject;
    for (int i = 0; i < 10; i++) subject += std::string(19999, 'a') + "é";
    add("'%'+'a'x19999+'b%'/('a'x19999+'é')x10", "%" + std::string(19999, 'a') + "b%", subject, 0);
  }
  {
    std::string pattern = "%";
    for (int i = 0; i < 12499; i++) pattern += "a_";
    add("'%'+'a_'x12499+'b%'/50000", pattern + "b%", std::string(50000, 'a'), 0);
    std::string many = "%";
    for (int i = 0; i < 12499; i++) {
      many += static_cast<char>('a' + i % 26);
      many += '_';
    }
    std::string subject;
    while (subject.size() < 50000) subject += many.substr(1, 2000);
    add("'%'+('a'..'z' with _)x12499+'b%'/50000", many + "b%", subject, 0);
  }
}

// '%needle%' over words that start, end or nearly spell the needle, in
// mixed case: a scan that stopped at every n, or every n...e pair, would pay
// for each of them.
void RegisterNearMisses() {
  // None of them holds the needle; words are apart, so neither do pairs.
  const std::vector<const char *> filler = {"need",  "needy", "kneel", "noodle", "Need",
                                            "NEEDY", "kNeel", "Noodle", "needs", "eel",
                                            "lend",  "Nodel", "NEEDL", "eedle"};
  const std::string text = Filler(filler, (1 << 20) - 7, 13) + "NeEdLe";
  Compare("needle/near-misses/1MiB/module:stmt-vs-strcasestr",
          [=] { return StatementOp("like", "%needle%", text, 1); },
          [=] { return StrcasestrOp(text, "needle"); }, ">= 1x (moonshot 2x)");
  Compare("needle/near-misses/1MiB/previous:stmt-vs-strcasestr",
          [=] { return StatementOp("previous_like", "%needle%", text, 1); },
          [=] { return StrcasestrOp(text, "needle"); }, "info");
}

// Keeps each comparison's counters for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto get = [&](const char *k) {
        const auto it = r.counters.find(k);
        return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
      };
      results[r.run_name.function_name] = {get("subject_us"), get("baseline_us"), get("speedup")};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Result {
    double subjectUs, baselineUs, speedup;
  };
  std::map<std::string, Result> results;
};

void PrintSummary(const Collector &c) {
  std::printf("\n%-70s %12s %12s %10s %s\n", "subject-vs-baseline (speed-up = baseline / subject)",
              "subject us", "baseline us", "speed-up", "target");
  for (const Comparison &cmp : gComparisons) {
    const auto it = c.results.find(cmp.name);
    if (it == c.results.end()) continue;  // filtered out or failed
    const Collector::Result &r = it->second;
    std::printf("%-70s %12.3f %12.3f %9.1fx %s\n", cmp.name.c_str(), r.subjectUs, r.baselineUs,
                r.speedup, cmp.target);
  }
}

}  // namespace

int main(int argc, char **argv) {
  for (const Alphabet *a : {&kAscii, &kOther}) {
    RegisterOrdinary(*a, 100, "100B");
    RegisterOrdinary(*a, 10 * 1024, "10KB");
  }
  // Sizes where the reference takes on the order of a second per call.
  RegisterHostile(1, 12000);
  RegisterHostile(2, 800);
  RegisterHostile(3, 220);
  RegisterNeedle();
  RegisterWorstCases();
  RegisterRefused();
  RegisterNearMisses();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  PrintSummary(collector);
  benchmark::Shutdown();
  return 0;
}
