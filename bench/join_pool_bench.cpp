// Joins on a pool of worker connections against the same joins on one
// thread, in the same run and build, each through a Session as the shell
// runs it (output to /dev/null), wall-clock times:
// - `SELECT count(*)` of the German word list four times over (1.4 million
//   lines) JOIN the list itself, by bytes and under a PRIMARY collation;
// - a CSV file of three million records JOIN a lookup CSV of a thousand, a
//   count grouped by the lookup's column, and every joined row printed.
// The workers read the left input in blocks (of lines, of records they
// parse), and probe the right input's table, built once, themselves. At
// the end the speed-up of each, with the machine's core count and load.
#include <benchmark/benchmark.h>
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
#include "ratio_reporter.h"
#include "statement_runner.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;

std::string g_dir, g_words, g_words4, g_big_csv, g_lookup_csv;
bool g_generated = false;

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }
size_t pool_threads() { return std::min<size_t>(8, cores()); }

constexpr size_t kBigRows = 3000000;
constexpr size_t kLookupRows = 1000;

void prepare() {
  g_dir = corpus::make_temp_dir("join-pool-bench");
  const std::vector<std::string> words =
      corpus::words_or_generated(corpus::kGerman, corpus::kGermanWords, 20270102, &g_generated);
  g_words = g_dir + "/words.txt";
  g_words4 = g_dir + "/words4.txt";
  corpus::write_file(g_words, corpus::join_lines(words));
  corpus::write_file(g_words4, corpus::join_lines(words, 4));
  // Records of an id, a word and a code of the lookup (a few codes match
  // nothing), and the lookup of each code's name.
  std::string big = "id,word,code\n";
  big.reserve(kBigRows * 24);
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < kBigRows; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    big += std::to_string(i);
    big += ',';
    big += words[x % words.size()];
    big += ",C";
    big += std::to_string((x >> 20) % (kLookupRows + kLookupRows / 20));
    big += '\n';
  }
  g_big_csv = g_dir + "/big.csv";
  corpus::write_file(g_big_csv, big);
  std::string lookup = "code,name\n";
  for (size_t c = 0; c < kLookupRows; ++c) lookup += "C" + std::to_string(c) + ",name " + std::to_string(c % 37) + "\n";
  g_lookup_csv = g_dir + "/lookup.csv";
  corpus::write_file(g_lookup_csv, lookup);
}

std::string statement(const std::string &name) {
  const std::string words = "lines('" + g_words + "') b", words4 = "lines('" + g_words4 + "') a";
  const std::string big = "csv('" + g_big_csv + "') f", lookup = "csv('" + g_lookup_csv + "') l";
  if (name == "lines") return "SELECT count(*) FROM " + words4 + " JOIN " + words + " ON a.line = b.line";
  if (name == "collated") {
    return "SELECT count(*) FROM " + words4 + " JOIN " + words + " ON a.line = b.line COLLATE de1";
  }
  if (name == "csv_group") {
    return "SELECT l.name, count(*) FROM " + big + " JOIN " + lookup + " ON f.code = l.code GROUP BY l.name";
  }
  return "SELECT f.id, f.word, l.name FROM " + big + " JOIN " + lookup + " ON f.code = l.code";
}

void run_statement(benchmark::State &state, const std::string &name) {
  RunStatement(state, static_cast<size_t>(state.range(0)), "SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY')",
               statement(name));
}


const struct {
  const char *bm;
  const char *statement;
  const char *label;
} kJoins[] = {
    {"BM_JoinLines", "lines", "lines x4 JOIN lines, count(*)"},
    {"BM_JoinCollated", "collated", "the same under a PRIMARY collation"},
    {"BM_JoinCsvGrouped", "csv_group", "3M-record CSV JOIN lookup, GROUP BY"},
    {"BM_JoinCsvRows", "csv_rows", "3M-record CSV JOIN lookup, every row"},
};

void print_summary(const WallReporter &r) {
  const size_t t = pool_threads();
  std::printf("\nspeed-up of joins on %zu threads against 1 (wall time of the fastest repetition; %zu cores, "
              "load average %.1f%s):\n",
              t, cores(), load_average(), g_generated ? ", generated words: the word list is missing" : "");
  for (const auto &j : kJoins) {
    const double one = r.time(j.bm, 1), many = r.time(j.bm, t);
    if (one <= 0 || many <= 0) continue;
    std::printf("  %-40s %6.2fx   %8.1f ms vs %8.1f ms\n", j.label, one / many, many, one);
  }
}

}  // namespace

int main(int argc, char **argv) {
  prepare();
  const long t = static_cast<long>(pool_threads());
  for (const auto &j : kJoins) {
    const std::string name = j.statement;
    benchmark::RegisterBenchmark(j.bm, [name](benchmark::State &s) { run_statement(s, name); })
        ->Arg(1)
        ->Arg(t)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
  WallReporter reporter;
  if (!RunInterleaved(argc, argv, reporter, 5)) return 1;
  print_summary(reporter);
  for (const std::string &p : {g_words, g_words4, g_big_csv, g_lookup_csv}) std::remove(p.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
