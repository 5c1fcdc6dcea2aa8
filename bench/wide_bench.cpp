// What a statement over many columns costs as the columns grow tenfold:
// SELECT * over a one-row CSV of 20,000 and of 200,000 columns (their
// names all distinct, or all one name, which the reader makes unique), run
// through a Session as the shell runs it, and the JSON writer's keys for as
// many columns of one name. Work linear in the columns takes about ten times
// as long for ten times the columns; the ratios are printed at the end
// (target: below 20, since the larger tables miss the caches more; a step
// per pair of columns would give 100).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corpus.h"
#include "engine/connection.h"
#include "ratio_reporter.h"
#include "sql/output/output_writer.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;

constexpr size_t kFew = 20000;
constexpr size_t kMany = 200000;

std::string g_dir;

std::string csv_path(size_t columns, bool oneName) {
  return g_dir + "/" + (oneName ? "same" : "distinct") + std::to_string(columns) + ".csv";
}

void write_csv(size_t columns, bool oneName) {
  std::string header, record;
  for (size_t i = 0; i < columns; ++i) {
    header += (i ? "," : "") + (oneName ? std::string("a") : "c" + std::to_string(i));
    record += (i ? "," : "") + std::to_string(i);
  }
  corpus::write_file(csv_path(columns, oneName), header + "\n" + record + "\n");
}

void BM_SelectStar(benchmark::State &state, size_t columns, bool oneName) {
  Connection conn;
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  FILE *devnull = std::fopen("/dev/null", "w");
  tabulon::sql::Session session(conn, nullptr);
  tabulon::sql::FormatOptions format;
  format.header = true;
  const std::string sql = "SELECT * FROM csv('" + csv_path(columns, oneName) + "')";
  for (auto _ : state) {
    if (session.run_script(sql, format, devnull, stderr) != 0) state.SkipWithError("the statement failed");
  }
  std::fclose(devnull);
}

void BM_JsonKeys(benchmark::State &state, size_t columns) {
  const std::vector<std::string> names(columns, "a");
  FILE *devnull = std::fopen("/dev/null", "w");
  tabulon::sql::OutputOptions options;
  for (auto _ : state) {
    auto writer = tabulon::sql::make_output_writer(tabulon::sql::OutputMode::Json, options, devnull);
    if (!(writer->begin(names) && writer->finish())) state.SkipWithError(writer->error().c_str());
  }
  std::fclose(devnull);
}

struct Pair {
  const char *what;
  std::string few, many;
};

}  // namespace

int main(int argc, char **argv) {
  g_dir = corpus::make_temp_dir("wide-bench");
  std::vector<Pair> pairs;
  for (bool oneName : {false, true}) {
    Pair p{oneName ? "SELECT *, one name" : "SELECT *, distinct names", "", ""};
    for (size_t columns : {kFew, kMany}) {
      write_csv(columns, oneName);
      const std::string name = "BM_SelectStar/" + std::string(oneName ? "same/" : "distinct/") + std::to_string(columns);
      benchmark::RegisterBenchmark(name.c_str(), BM_SelectStar, columns, oneName)
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", Fastest);
      (columns == kFew ? p.few : p.many) = name;
    }
    pairs.push_back(p);
  }
  Pair json{"JSON keys, one name", "", ""};
  for (size_t columns : {kFew, kMany}) {
    const std::string name = "BM_JsonKeys/" + std::to_string(columns);
    benchmark::RegisterBenchmark(name.c_str(), BM_JsonKeys, columns)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Fastest);
    (columns == kFew ? json.few : json.many) = name;
  }
  pairs.push_back(json);
  RatioReporter reporter;
  const bool ok = RunInterleaved(argc, argv, reporter, 5);
  for (bool oneName : {false, true}) {
    for (size_t columns : {kFew, kMany}) std::remove(csv_path(columns, oneName).c_str());
  }
  rmdir(g_dir.c_str());
  if (!ok) return 1;
  std::printf("\n%zu columns against %zu (CPU time, fastest repetition):\n", kMany, kFew);
  for (const Pair &p : pairs) {
    const double few = reporter.Time(p.few), many = reporter.Time(p.many);
    if (few <= 0 || many <= 0) continue;
    std::printf("%-26s %6.1fx   %8.1f ms vs %7.1f ms   (target < 20)\n", p.what, many / few, many, few);
  }
  return 0;
}
