// A join under a PRIMARY collation against its baseline, in the same run and
// build: the German word list (356,010 lines; generated words where it is
// missing) joined with the same list four times over, `SELECT count(*)`
// through a Session on one thread as the shell runs it, against a bare loop
// that reads both files, builds a hash table of the first one's ICU sort
// keys (each with its count of lines) and probes it with the second's. At
// the end the ratio, with its target.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unicode/ucol.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/connection.h"
#include "corpus.h"
#include "icu_sort_key.h"
#include "ratio_reporter.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;

std::string g_dir, g_left, g_right;
bool g_generated = false;
size_t g_pairs = 0;

void prepare() {
  g_dir = corpus::make_temp_dir("join-bench");
  const std::vector<std::string> words =
      corpus::words_or_generated(corpus::kGerman, corpus::kGermanWords, 1, &g_generated);
  g_left = g_dir + "/left.txt";
  g_right = g_dir + "/right.txt";
  corpus::write_file(g_left, corpus::join_lines(words));
  corpus::write_file(g_right, corpus::join_lines(words, 4));
}

void BM_JoinStatement(benchmark::State &state) {
  Connection conn;
  FILE *out = std::tmpfile();
  {
    tabulon::sql::Session session(conn, nullptr);
    std::string error;
    if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) state.SkipWithError("cannot load the module");
    tabulon::sql::FormatOptions format;
    session.run_script("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')", format, out, stderr);
    const std::string sql = "SELECT count(*) FROM lines('" + g_left + "') a JOIN lines('" + g_right +
                            "') b ON a.line = b.line COLLATE p";
    for (auto _ : state) {
      if (session.run_script(sql, format, out, stderr) != 0) state.SkipWithError("the statement failed");
    }
  }
  std::fclose(out);
  conn.close();
}

// The same count by hand: the first file's sort keys in a hash table, each
// with its number of lines, summed over the second file's lines.
void BM_SortKeyLoop(benchmark::State &state) {
  IcuSortKeys keys_of("de_DE", UCOL_PRIMARY);
  auto sort_key = [&](const std::string &line) { return keys_of.key(line); };
  for (auto _ : state) {
    std::unordered_map<std::string, size_t> keys;
    std::ifstream left(g_left, std::ios::binary), right(g_right, std::ios::binary);
    std::string line;
    while (std::getline(left, line)) ++keys[std::string(sort_key(line))];
    size_t pairs = 0;
    while (std::getline(right, line)) {
      auto it = keys.find(std::string(sort_key(line)));
      if (it != keys.end()) pairs += it->second;
    }
    g_pairs = pairs;
    benchmark::DoNotOptimize(pairs);
  }
}

}  // namespace

int main(int argc, char **argv) {
  prepare();
  for (auto fn : {std::make_pair("BM_JoinStatement", BM_JoinStatement),
                  std::make_pair("BM_SortKeyLoop", BM_SortKeyLoop)}) {
    benchmark::RegisterBenchmark(fn.first, fn.second)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
  RatioReporter reporter;
  if (!RunInterleaved(argc, argv, reporter, 5)) return 1;
  const double sql = reporter.Time("BM_JoinStatement"), loop = reporter.Time("BM_SortKeyLoop");
  std::printf("\n%s", g_generated ? "(generated words: the German word list is missing)\n" : "");
  if (sql > 0 && loop > 0) {
    std::printf("JOIN under a PRIMARY collation (%zu pairs) against a sort-key hash table by hand, 1 thread:\n",
                g_pairs);
    std::printf("  %6.2fx   %8.1f ms vs %8.1f ms   (target <= 1.5x)\n", sql / loop, sql, loop);
  }
  std::remove(g_left.c_str());
  std::remove(g_right.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
