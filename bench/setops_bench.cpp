// Statements over two tables under a PRIMARY collation against their
// baselines, in the same run and build, through a Session on one thread as
// the shell runs it (output to /dev/null), each against a bare loop that
// reads both files, builds a hash table of the first one's ICU sort keys and
// probes it with the second's:
// - the German word list INTERSECT the French one (356,010 and 346,205
//   lines; generated lists of that size where they are missing);
// - `SELECT count(*)` of the German list JOIN the same list four times over.
// At the end the ratios, with their targets.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unicode/ucol.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corpus.h"
#include "engine/connection.h"
#include "icu_sort_key.h"
#include "ratio_reporter.h"
#include "statement_runner.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;

std::string g_dir, g_german, g_french, g_german4;
bool g_generated = false;
size_t g_pairs = 0;

void prepare() {
  g_dir = corpus::make_temp_dir("setops-bench");
  std::vector<std::string> german = corpus::read_words(corpus::kGerman), french = corpus::read_words(corpus::kFrench);
  if (german.empty() || french.empty()) {
    // Short words, so that a share of them is in both lists.
    g_generated = true;
    german = corpus::generated_words(356010, 1, 3, 8);
    french = corpus::generated_words(346205, 2, 3, 8);
  }
  g_german = g_dir + "/german.txt";
  g_french = g_dir + "/french.txt";
  g_german4 = g_dir + "/german4.txt";
  corpus::write_file(g_german, corpus::join_lines(german));
  corpus::write_file(g_french, corpus::join_lines(french));
  corpus::write_file(g_german4, corpus::join_lines(german, 4));
}

// sql run on one thread, with the collation p loaded first.
void Statement(benchmark::State &state, const std::string &sql) {
  RunStatement(state, 1, "SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')", sql);
}

void BM_IntersectStatement(benchmark::State &state) {
  Statement(state, "SELECT line COLLATE p FROM lines('" + g_german + "') INTERSECT SELECT line FROM lines('" +
                       g_french + "')");
}

void BM_JoinStatement(benchmark::State &state) {
  Statement(state, "SELECT count(*) FROM lines('" + g_german + "') a JOIN lines('" + g_german4 +
                       "') b ON a.line = b.line COLLATE p");
}

// The INTERSECT by hand: each file's lines, their sort keys, a set.
void BM_IntersectLoop(benchmark::State &state) {
  IcuSortKeys keys_of("de_DE", UCOL_PRIMARY);
  FILE *devnull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> printed;
    std::ifstream left(g_german, std::ios::binary), right(g_french, std::ios::binary);
    std::string line;
    while (std::getline(left, line)) keys.emplace(keys_of.key(line));
    size_t found = 0;
    while (std::getline(right, line)) {
      const std::string k(keys_of.key(line));
      if (keys.count(k) && printed.insert(k).second) {
        std::fwrite(line.data(), 1, line.size(), devnull);
        ++found;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  std::fclose(devnull);
}

// The join's count by hand: the first file's sort keys in a hash table, each
// with its number of lines, summed over the second file's lines.
void BM_JoinLoop(benchmark::State &state) {
  IcuSortKeys keys_of("de_DE", UCOL_PRIMARY);
  for (auto _ : state) {
    std::unordered_map<std::string, size_t> keys;
    std::ifstream left(g_german, std::ios::binary), right(g_german4, std::ios::binary);
    std::string line;
    while (std::getline(left, line)) ++keys[std::string(keys_of.key(line))];
    size_t pairs = 0;
    while (std::getline(right, line)) {
      auto it = keys.find(std::string(keys_of.key(line)));
      if (it != keys.end()) pairs += it->second;
    }
    g_pairs = pairs;
    benchmark::DoNotOptimize(pairs);
  }
}

void PrintRatio(const RatioReporter &reporter, const char *what, const char *statement, const char *loop) {
  const double sql = reporter.Time(statement), bare = reporter.Time(loop);
  if (sql <= 0 || bare <= 0) return;
  std::printf("%s against a sort-key hash table by hand, 1 thread:\n", what);
  std::printf("  %6.2fx   %8.1f ms vs %8.1f ms   (target <= 1.5x)\n", sql / bare, sql, bare);
}

}  // namespace

int main(int argc, char **argv) {
  prepare();
  for (auto fn : {std::make_pair("BM_IntersectStatement", BM_IntersectStatement),
                  std::make_pair("BM_IntersectLoop", BM_IntersectLoop),
                  std::make_pair("BM_JoinStatement", BM_JoinStatement),
                  std::make_pair("BM_JoinLoop", BM_JoinLoop)}) {
    benchmark::RegisterBenchmark(fn.first, fn.second)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
  RatioReporter reporter;
  if (!RunInterleaved(argc, argv, reporter, 5)) return 1;
  std::printf("\n%s", g_generated ? "(generated words: a word list is missing)\n" : "");
  PrintRatio(reporter, "INTERSECT under a PRIMARY collation", "BM_IntersectStatement", "BM_IntersectLoop");
  const std::string join = "JOIN under a PRIMARY collation (" + std::to_string(g_pairs) + " pairs)";
  PrintRatio(reporter, join.c_str(), "BM_JoinStatement", "BM_JoinLoop");
  for (const std::string &f : {g_german, g_french, g_german4}) std::remove(f.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
