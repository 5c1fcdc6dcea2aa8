// INTERSECT under a PRIMARY collation against its baseline, in the same run
// and build: the German word list INTERSECT the French one (356,010 and
// 346,205 lines; generated lists of that size where they are missing),
// through a Session on one thread as the shell runs it, output to /dev/null,
// against a bare loop that reads both files, builds a hash table of the
// first one's ICU sort keys and probes it with the second's. At the end the
// ratio, with its target.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "corpus.h"
#include "engine/connection.h"
#include "icu_sort_key.h"
#include "ratio_reporter.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;

std::string g_dir, g_left, g_right;
bool g_generated = false;

void prepare() {
  g_dir = corpus::make_temp_dir("setops-bench");
  std::vector<std::string> left = corpus::read_words(corpus::kGerman), right = corpus::read_words(corpus::kFrench);
  if (left.empty() || right.empty()) {
    // Short words, so that a share of them is in both lists.
    g_generated = true;
    left = corpus::generated_words(356010, 1, 3, 8);
    right = corpus::generated_words(346205, 2, 3, 8);
  }
  g_left = g_dir + "/left.txt";
  g_right = g_dir + "/right.txt";
  corpus::write_file(g_left, corpus::join_lines(left));
  corpus::write_file(g_right, corpus::join_lines(right));
}

void BM_IntersectStatement(benchmark::State &state) {
  Connection conn;
  FILE *devnull = std::fopen("/dev/null", "w");
  {
    tabulon::sql::Session session(conn, nullptr);
    std::string error;
    if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) state.SkipWithError("cannot load the module");
    tabulon::sql::FormatOptions format;
    session.run_script("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')", format, devnull, stderr);
    const std::string sql = "SELECT line COLLATE p FROM lines('" + g_left + "') INTERSECT SELECT line FROM lines('" +
                            g_right + "')";
    for (auto _ : state) {
      if (session.run_script(sql, format, devnull, stderr) != 0) state.SkipWithError("the statement failed");
    }
  }
  std::fclose(devnull);
  conn.close();
}

// The same answer by hand: each file's lines, their sort keys, a set.
void BM_SortKeyLoop(benchmark::State &state) {
  IcuSortKeys keys_of("de_DE", UCOL_PRIMARY);
  auto sort_key = [&](const std::string &line) { return keys_of.key(line); };
  FILE *devnull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> printed;
    std::ifstream left(g_left, std::ios::binary), right(g_right, std::ios::binary);
    std::string line;
    while (std::getline(left, line)) keys.emplace(sort_key(line));
    size_t found = 0;
    while (std::getline(right, line)) {
      const std::string k(sort_key(line));
      if (keys.count(k) && printed.insert(k).second) {
        std::fwrite(line.data(), 1, line.size(), devnull);
        ++found;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  std::fclose(devnull);
}

}  // namespace

int main(int argc, char **argv) {
  prepare();
  for (auto fn : {std::make_pair("BM_IntersectStatement", BM_IntersectStatement),
                  std::make_pair("BM_SortKeyLoop", BM_SortKeyLoop)}) {
    benchmark::RegisterBenchmark(fn.first, fn.second)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
  RatioReporter reporter;
  if (!RunInterleaved(argc, argv, reporter, 5)) return 1;
  const double sql = reporter.Time("BM_IntersectStatement"), loop = reporter.Time("BM_SortKeyLoop");
  std::printf("\n%s", g_generated ? "(generated words: a word list is missing)\n" : "");
  if (sql > 0 && loop > 0) {
    std::printf("INTERSECT under a PRIMARY collation against a sort-key hash table by hand, 1 thread:\n");
    std::printf("  %6.2fx   %8.1f ms vs %8.1f ms   (target <= 1.5x)\n", sql / loop, sql, loop);
  }
  std::remove(g_left.c_str());
  std::remove(g_right.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
