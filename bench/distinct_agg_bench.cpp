// DISTINCT aggregates against their baselines, in the same run and build:
// count(DISTINCT line) per group against count(line) per group over the
// Debian German word list (356,010 lines, one group each: the cost of a
// group's distinct values), time and peak memory; and count(DISTINCT line)
// over that list four times over, each word also with a suffix (1.4 million
// lines, mostly distinct), on the pool against one thread; and over those
// lines as records (initial, n, word), DISTINCT aggregates that fold in
// order or compare under a PRIMARY German collation: a sum(DISTINCT) and a
// collated count(DISTINCT) per initial, the same with no key (one group,
// folded in one partition) and with no key over plain columns alone, and a
// collated count(DISTINCT line) (its rows dealt out by sort key), each on
// the pool against one thread. A generated
// list of the same size stands in where the word list is missing. Each statement
// runs through a Session as the shell runs it, output to /dev/null; times
// are wall-clock. At the end the ratios, with their targets.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "engine/connection.h"
#include "peak_memory.h"
#include "ratio_reporter.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;

std::string g_dir;
std::string g_words_path;  // the word list
std::string g_many_path;   // 1.4 million lines
std::string g_records_path;  // the same as CSV records: initial, n, word
bool g_generated = false;

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }
size_t pool_threads() { return std::min<size_t>(8, cores()); }

void prepare() {
  g_dir = corpus::make_temp_dir("distinct-agg-bench");
  std::vector<std::string> words = corpus::read_words(corpus::kGerman);
  if (words.empty()) {
    // Distinct words, as many as the word list has.
    g_generated = true;
    words = corpus::generated_words(corpus::kGermanWords, 20261222);
    for (size_t i = 0; i < words.size(); ++i) words[i] += std::to_string(i);
  }
  g_words_path = g_dir + "/words.txt";
  corpus::write_file(g_words_path, corpus::join_lines(words));
  std::string many;
  for (const char *suffix : {"", "1", "2", "3"}) {
    for (const std::string &w : words) {
      many += w;
      many += suffix;
      many += '\n';
    }
  }
  g_many_path = g_dir + "/many.txt";
  corpus::write_file(g_many_path, many);
  // n repeats every 100,000 records: sums of a few distinct values each.
  std::string records = "initial,n,word\n";
  size_t i = 0;
  for (const std::string &w : corpus::split_lines(many)) {
    if (w.empty() || w.find_first_of(",\"") != std::string::npos) continue;
    const size_t first = (static_cast<unsigned char>(w[0]) & 0xE0) == 0xC0 && w.size() > 1 ? 2 : 1;
    records += w.substr(0, first) + "," + std::to_string((i++ * 7919) % 100000) + "," + w + "\n";
  }
  g_records_path = g_dir + "/records.csv";
  corpus::write_file(g_records_path, records);
}

const char kLoadCollation[] = "SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY')";

std::string statement(const std::string &name) {
  if (name == "group_distinct") {
    return "SELECT line, count(DISTINCT line) FROM lines('" + g_words_path + "') GROUP BY line";
  }
  if (name == "group_count") return "SELECT line, count(line) FROM lines('" + g_words_path + "') GROUP BY line";
  if (name == "initial_mixed") {
    return "SELECT initial, sum(DISTINCT n), count(DISTINCT word COLLATE de1) FROM csv('" + g_records_path +
           "') GROUP BY initial";
  }
  if (name == "one_group_mixed") {
    return "SELECT sum(DISTINCT n), avg(DISTINCT n), count(DISTINCT word COLLATE de1) FROM csv('" + g_records_path +
           "')";
  }
  if (name == "one_group_bytes") return "SELECT sum(DISTINCT n), avg(DISTINCT n) FROM csv('" + g_records_path + "')";
  if (name == "count_distinct_collated") {
    return "SELECT count(DISTINCT line COLLATE de1) FROM lines('" + g_many_path + "')";
  }
  return "SELECT count(DISTINCT line) FROM lines('" + g_many_path + "')";
}

bool open_session(Connection &conn, tabulon::sql::Session &session, size_t threads) {
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
    std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
    return false;
  }
  return session.use_threads(threads, TABULON3_ICU_BUILD_MODULE, &error);
}

void run_statement(benchmark::State &state, const std::string &name) {
  const size_t threads = static_cast<size_t>(state.range(0));
  Connection conn;
  FILE *devnull = std::fopen("/dev/null", "w");
  {
    tabulon::sql::Session session(conn, nullptr);
    tabulon::sql::FormatOptions format;
    if (!open_session(conn, session, threads) || session.run_script(kLoadCollation, format, devnull, stderr) != 0) {
      state.SkipWithError("the setup failed");
    }
    const std::string sql = statement(name);
    for (auto _ : state) {
      if (session.run_script(sql, format, devnull, stderr) != 0) state.SkipWithError("the statement failed");
    }
  }
  std::fclose(devnull);
  conn.close();
}

void BM_GroupCountDistinct(benchmark::State &s) { run_statement(s, "group_distinct"); }
void BM_GroupCount(benchmark::State &s) { run_statement(s, "group_count"); }
void BM_CountDistinct(benchmark::State &s) { run_statement(s, "count_distinct"); }
void BM_InitialSumAndCollatedCount(benchmark::State &s) { run_statement(s, "initial_mixed"); }
void BM_OneGroupSumAndCollatedCount(benchmark::State &s) { run_statement(s, "one_group_mixed"); }
void BM_OneGroupSumDistinct(benchmark::State &s) { run_statement(s, "one_group_bytes"); }
void BM_CollatedCountDistinct(benchmark::State &s) { run_statement(s, "count_distinct_collated"); }

// The --peak-of run: one statement on one thread, then its peak.
int run_peak_task(const std::string &name, const std::string &words) {
  g_words_path = words;
  Connection conn;
  FILE *devnull = std::fopen("/dev/null", "w");
  {
    tabulon::sql::Session session(conn, nullptr);
    if (!open_session(conn, session, 1)) return 1;
    session.run_script(statement(name), tabulon::sql::FormatOptions(), devnull, stderr);
  }
  std::fclose(devnull);
  conn.close();
  std::printf("%ld\n", own_peak_kib());
  return 0;
}

void print_summary(const WallReporter &r) {
  const size_t t = pool_threads();
  auto mib = [](long b) { return static_cast<double>(b) / (1 << 20); };
  std::printf("\n%s\n", g_generated ? "(generated words: the word list is missing)" : "");
  const double distinct = r.time("BM_GroupCountDistinct", 1), plain = r.time("BM_GroupCount", 1);
  if (distinct > 0 && plain > 0) {
    std::printf("GROUP BY line: count(DISTINCT line) against count(line), 1 thread:\n");
    std::printf("  time   %6.2fx   %8.1f ms vs %8.1f ms   (target <= 3x)\n", distinct / plain, distinct, plain);
  }
  const long distinctPeak = peak_bytes_of_run("group_distinct '" + g_words_path + "'");
  const long plainPeak = peak_bytes_of_run("group_count '" + g_words_path + "'");
  if (distinctPeak > 0 && plainPeak > 0) {
    std::printf("  memory %6.2fx   %8.1f MiB vs %8.1f MiB (target <= 3x)\n",
                static_cast<double>(distinctPeak) / static_cast<double>(plainPeak), mib(distinctPeak), mib(plainPeak));
  }
  std::printf("count(DISTINCT line) over 1.4 million lines against 1 thread (%zu cores):\n", cores());
  const double one = r.time("BM_CountDistinct", 1);
  for (const size_t n : {size_t{2}, t}) {
    const double many = r.time("BM_CountDistinct", n);
    if (one <= 0 || many <= 0) continue;
    const double target = n == 2 ? 1.0 : 0.4 * static_cast<double>(n);
    std::printf("  %zu threads %6.2fx   %8.1f ms vs %8.1f ms   (target >= %.1fx)\n", n, one / many, many, one,
                target);
    if (n == t) break;
  }
  const struct {
    const char *name;
    const char *what;
  } pooled[] = {
      {"BM_InitialSumAndCollatedCount", "sum(DISTINCT n), count(DISTINCT word COLLATE de1) per initial"},
      {"BM_OneGroupSumAndCollatedCount", "sum, avg(DISTINCT n), count(DISTINCT word COLLATE de1), one group"},
      {"BM_OneGroupSumDistinct", "sum, avg(DISTINCT n), one group"},
      {"BM_CollatedCountDistinct", "count(DISTINCT line COLLATE de1) over 1.4 million lines"},
  };
  // One thread tells a collated DISTINCT's values apart through the
  // collation's compare callback, the pool by sort keys: 2 threads against
  // 8 shows the pool's own scaling.
  for (const auto &p : pooled) {
    const double single = r.time(p.name, 1);
    if (single <= 0) continue;
    std::printf("%s, against 1 thread:\n", p.what);
    for (const size_t n : {size_t{2}, t}) {
      const double pool = r.time(p.name, n);
      if (pool > 0) std::printf("  %zu threads %6.2fx   %8.1f ms vs %8.1f ms\n", n, single / pool, pool, single);
      if (n == t) break;
    }
  }
}

void register_all() {
  for (auto fn : {std::make_pair("BM_GroupCountDistinct", BM_GroupCountDistinct),
                  std::make_pair("BM_GroupCount", BM_GroupCount)}) {
    benchmark::RegisterBenchmark(fn.first, fn.second)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
  auto *b = benchmark::RegisterBenchmark("BM_CountDistinct", BM_CountDistinct)->Arg(1);
  if (pool_threads() >= 2) b->Arg(2);
  if (pool_threads() > 2) b->Arg(static_cast<long>(pool_threads()));
  b->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", Fastest);
  for (auto fn : {std::make_pair("BM_InitialSumAndCollatedCount", BM_InitialSumAndCollatedCount),
                  std::make_pair("BM_OneGroupSumAndCollatedCount", BM_OneGroupSumAndCollatedCount),
                  std::make_pair("BM_OneGroupSumDistinct", BM_OneGroupSumDistinct),
                  std::make_pair("BM_CollatedCountDistinct", BM_CollatedCountDistinct)}) {
    auto *p = benchmark::RegisterBenchmark(fn.first, fn.second)->Arg(1);
    if (pool_threads() >= 2) p->Arg(2);
    if (pool_threads() > 2) p->Arg(static_cast<long>(pool_threads()));
    p->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", Fastest);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-of") return run_peak_task(argv[2], argv[3]);
  prepare();
  register_all();
  WallReporter reporter;
  if (!RunInterleaved(argc, argv, reporter, 5)) return 1;
  print_summary(reporter);
  std::remove(g_words_path.c_str());
  std::remove(g_many_path.c_str());
  std::remove(g_records_path.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
