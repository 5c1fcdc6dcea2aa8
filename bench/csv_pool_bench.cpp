// csv() statements on a pool of worker connections against the same
// statements on one thread, in the same run and the same build, over a
// generated CSV of about 100 MB: words from the Debian German word list
// (generated ones where it is missing), a number, and a quoted field that
// holds separators, doubled quotes and line ends on every tenth record. The
// reader cuts the file into blocks of whole records and the workers parse
// them. Each statement runs through a Session as the shell runs it, output
// to /dev/null; times are wall-clock. At the end: the speed-up of each.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "engine/connection.h"
#include "ratio_reporter.h"
#include "sql/session.h"
#include "sql/source/csv_blocks.h"
#include "sql/source/file_reader.h"

namespace {

using tabulon::Connection;

constexpr size_t kTargetBytes = size_t{100} << 20;
std::string g_dir;
std::string g_csv_path;
size_t g_input_bytes = 0;
bool g_generated = false;

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }
size_t pool_threads() { return std::min<size_t>(8, cores()); }

void prepare() {
  g_dir = corpus::make_temp_dir("csv-pool-bench");
  const std::vector<std::string> list = corpus::words_or_generated(corpus::kGerman, 300000, 20270102, &g_generated);
  std::mt19937 rng(20270102);
  std::string csv = "word,n,note\n";
  csv.reserve(kTargetBytes + 4096);
  // Few distinct keys repeat often (a word's first letters), so that
  // grouping is cheap next to reading.
  for (size_t r = 0; csv.size() < kTargetBytes; ++r) {
    const std::string &w = list[rng() % list.size()];
    csv += w.substr(0, 3);
    csv += ',';
    csv += std::to_string(rng() % 100000);
    csv += ',';
    if (r % 10 == 0) {
      csv += "\"" + w + ", \"\"quoted\"\"\n" + list[rng() % list.size()] + "\"";
    } else {
      csv += w;
    }
    csv += '\n';
  }
  g_input_bytes = csv.size();
  g_csv_path = g_dir + "/words.csv";
  corpus::write_file(g_csv_path, csv);
}

std::string statement(const std::string &name) {
  const std::string from = " FROM csv('" + g_csv_path + "')";
  if (name == "group") return "SELECT word, count(*)" + from + " GROUP BY word";
  return "SELECT count(*)" + from + " WHERE note LIKE '%stra%e%'";
}

void run_statement(benchmark::State &state, const std::string &name) {
  const size_t threads = static_cast<size_t>(state.range(0));
  Connection conn;
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
    std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
    std::abort();
  }
  FILE *devnull = std::fopen("/dev/null", "w");
  {
    tabulon::sql::Session session(conn, nullptr);
    tabulon::sql::FormatOptions format;
    if (!session.use_threads(threads, TABULON3_ICU_BUILD_MODULE, &error)) state.SkipWithError("no pool");
    const std::string sql = statement(name);
    for (auto _ : state) {
      if (session.run_script(sql, format, devnull, stderr) != 0) state.SkipWithError("the statement failed");
    }
  }
  std::fclose(devnull);
  conn.close();
}

// What the main connection does alone while the workers parse: read the
// file and cut it into blocks of whole records, following the quotes. Its
// speed bounds the pool's.
void BM_CsvCut(benchmark::State &state) {
  for (auto _ : state) {
    std::string error;
    std::unique_ptr<tabulon::sql::ByteReader> file = tabulon::sql::open_file_reader(g_csv_path, &error);
    if (!file) state.SkipWithError("cannot open the file");
    tabulon::sql::CsvBlockReader cutter(*file, std::string_view(), 1, {tabulon::sql::CsvOptions(), 3, g_csv_path},
                                        size_t{256} << 10);
    tabulon::sql::CsvBlock block;
    size_t blocks = 0;
    while (cutter.next(&block, &error) > 0) ++blocks;
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_input_bytes));
}

void BM_CsvGroup(benchmark::State &s) { run_statement(s, "group"); }
void BM_CsvScan(benchmark::State &s) { run_statement(s, "scan"); }


void print_summary(const WallReporter &r) {
  const size_t t = pool_threads();
  std::printf("\nspeed-up on %zu threads against 1 over %.1f MiB of CSV (wall time of the fastest "
              "repetition; %zu cores, load average %.1f%s):\n",
              t, static_cast<double>(g_input_bytes) / (1 << 20), cores(), load_average(),
              g_generated ? ", generated words: the word list is missing" : "");
  const double target = t <= 2 ? 1.0 : 0.4 * static_cast<double>(t);
  const struct {
    const char *label;
    const char *name;
  } rows[] = {
      {"GROUP BY word, count(*)", "BM_CsvGroup"},
      {"count(*) WHERE note LIKE", "BM_CsvScan"},
  };
  for (const auto &row : rows) {
    const double one = r.time(row.name, 1), many = r.time(row.name, t);
    if (one <= 0 || many <= 0) continue;
    std::printf("  %-38s %6.2fx   %8.1f ms vs %8.1f ms   (target >= %.1fx)\n", row.label, one / many, many,
                one, target);
  }
  const double cut = r.time("BM_CsvCut/");
  if (cut > 0) {
    std::printf("  the main connection's read and cut alone: %.1f ms (%.0f MB/s)\n", cut,
                static_cast<double>(g_input_bytes) / 1e3 / cut);
  }
}

}  // namespace

int main(int argc, char **argv) {
  prepare();
  const long t = static_cast<long>(pool_threads());
  for (auto fn : {std::make_pair("BM_CsvGroup", BM_CsvGroup), std::make_pair("BM_CsvScan", BM_CsvScan)}) {
    benchmark::RegisterBenchmark(fn.first, fn.second)
        ->Arg(1)
        ->Arg(t)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
  benchmark::RegisterBenchmark("BM_CsvCut", BM_CsvCut)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", Fastest);
  WallReporter reporter;
  const bool ok = RunInterleaved(argc, argv, reporter, 3);
  if (ok) print_summary(reporter);
  std::remove(g_csv_path.c_str());
  rmdir(g_dir.c_str());
  return ok ? 0 : 1;
}
