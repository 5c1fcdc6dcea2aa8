// What the shell's SQL front end costs on top of the function it calls.
// A generated file is filtered with a constant REGEXP and with LIKE, once
// through the front end (parse, read the file, evaluate WHERE, print the
// matching lines to /dev/null) and once as the bare call-site loop over the
// same lines held in memory. The time per row of both, and their ratio, are
// printed at the end; the target is a ratio of at most 1.5.
//
// The file has 1,000,000 lines; run only the small size for a quick look:
//   shell_bench --benchmark_filter='/100000$'
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;
using tabulon::Statement;
using tabulon::Value;

struct Lines {
  std::string path;
  std::vector<std::string> text;
};

std::vector<std::string> g_files;  // removed at exit

std::string temp_dir() {
  static std::string dir = [] {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/shell-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

// Words with and without umlauts, a number and a second word, so that about
// one line in ten matches the patterns below.
const Lines &lines(int n) {
  static std::map<int, Lines> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  static const char *const kWords[] = {"Zucker", "Äpfel", "Apfel", "Öl",     "Müller", "Mueller",
                                       "Straße", "Übung", "Käse",  "Kaffee", "Löwe",   "Tür",
                                       "Fuß",    "Grün",  "Hände", "Ostern", "über"};
  const int nWords = static_cast<int>(sizeof kWords / sizeof kWords[0]);
  Lines l;
  l.path = temp_dir() + "/lines-" + std::to_string(n) + ".txt";
  FILE *f = std::fopen(l.path.c_str(), "wb");
  if (f == nullptr) std::abort();
  for (int i = 0; i < n; ++i) {
    std::string line = std::string(kWords[i % nWords]) + " " + std::to_string(i * 7919 % 100000) +
                       " " + kWords[(i * 5 + 3) % nWords];
    std::fprintf(f, "%s\n", line.c_str());
    l.text.push_back(std::move(line));
  }
  std::fclose(f);
  g_files.push_back(l.path);
  return cache.emplace(n, std::move(l)).first->second;
}

struct Filter {
  const char *function;  // the call the operator stands for
  const char *pattern;
  const char *where;     // the same test as the shell writes it
};
const Filter kRegexp = {"regexp", ".*\\d7 .*", "line REGEXP '.*\\d7 .*'"};
const Filter kLike = {"like", "%7 m%", "line LIKE '%7 m%'"};

// The best ns per row of each benchmark over its repetitions, for the closing
// summary: on a shared machine the fastest run is the least disturbed one.
std::map<std::string, double> g_ns_per_row;

void record(benchmark::State &state, const std::string &key, double ns, int64_t rows) {
  const double per_row = ns / static_cast<double>(rows);
  state.counters["ns_per_row"] = per_row;
  auto it = g_ns_per_row.find(key);
  if (it == g_ns_per_row.end() || per_row < it->second) g_ns_per_row[key] = per_row;
}

void load(Connection &conn, benchmark::State &state) {
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) state.SkipWithError(error.c_str());
}

void BM_Shell(benchmark::State &state, const Filter &filter) {
  const Lines &l = lines(static_cast<int>(state.range(0)));
  Connection conn;
  load(conn, state);
  std::unique_ptr<FILE, int (*)(FILE *)> devnull(std::fopen("/dev/null", "w"), &std::fclose);
  const std::string sql = "SELECT line FROM lines('" + l.path + "') WHERE " + filter.where;
  tabulon::sql::Session session(conn, nullptr);
  tabulon::sql::FormatOptions format;
  double ns = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int failed = session.run_script(sql, format, devnull.get(), stderr);
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    rows += static_cast<int64_t>(l.text.size());
    if (failed != 0) state.SkipWithError("the statement failed");
  }
  record(state, std::string(filter.function) + "/shell/" + std::to_string(state.range(0)), ns, rows);
}

void BM_CallAlone(benchmark::State &state, const Filter &filter) {
  const Lines &l = lines(static_cast<int>(state.range(0)));
  Connection conn;
  load(conn, state);
  const Value pattern = Value::text(filter.pattern);
  double ns = 0;
  int64_t rows = 0;
  int64_t matches = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Statement stmt(conn);
    stmt.set_top_level(true);
    const int site = stmt.add_call_site(filter.function, 2);
    for (const std::string &line : l.text) {
      tabulon::CallResult r = stmt.call(site, {pattern, Value::text(line)});
      matches += r.integer;
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    rows += static_cast<int64_t>(l.text.size());
  }
  benchmark::DoNotOptimize(matches);
  record(state, std::string(filter.function) + "/call/" + std::to_string(state.range(0)), ns, rows);
}

BENCHMARK_CAPTURE(BM_Shell, regexp, kRegexp)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallAlone, regexp, kRegexp)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Shell, like, kLike)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallAlone, like, kLike)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void print_ratios() {
  for (const auto &[key, shell] : g_ns_per_row) {
    const size_t a = key.find('/');
    const size_t b = key.rfind('/');
    if (key.compare(a, b - a, "/shell") != 0) continue;
    const std::string call_key = key.substr(0, a) + "/call" + key.substr(b);
    auto it = g_ns_per_row.find(call_key);
    if (it == g_ns_per_row.end()) continue;
    std::printf("%s over %s lines: shell %.1f ns/row, call alone %.1f ns/row, ratio %.2f "
                "(target <= 1.50)\n",
                key.substr(0, a).c_str(), key.substr(b + 1).c_str(), shell, it->second,
                shell / it->second);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  if (!g_files.empty()) {
    for (const std::string &path : g_files) std::remove(path.c_str());
    rmdir(temp_dir().c_str());
  }
  return 0;
}
