// avg() over a column of prices in a generated CSV of about 100 MB, against
// sum() of the same column, in the same run and build: each reads the
// column's texts as numbers and adds them, avg() counting besides, so the
// two should cost about the same. One thread, as the shell runs a
// statement; output to /dev/null. At the end: avg's time over sum's.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "corpus.h"
#include "engine/connection.h"
#include "ratio_reporter.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;

constexpr size_t kTargetBytes = size_t{100} << 20;
std::string g_dir;
std::string g_csv_path;
size_t g_input_bytes = 0;

void prepare() {
  g_dir = corpus::make_temp_dir("real-avg-bench");
  std::mt19937 rng(20270103);
  std::string csv = "item,price,qty\n";
  csv.reserve(kTargetBytes + 4096);
  // Prices with two decimals, some written as integers, as exports hold them.
  for (size_t r = 0; csv.size() < kTargetBytes; ++r) {
    csv += "item";
    csv += std::to_string(rng() % 1000);
    csv += ',';
    const unsigned cents = rng() % 100000;
    csv += std::to_string(cents / 100);
    if (r % 8 != 0) {
      csv += '.';
      csv += static_cast<char>('0' + cents % 100 / 10);
      csv += static_cast<char>('0' + cents % 10);
    }
    csv += ',';
    csv += std::to_string(rng() % 20);
    csv += '\n';
  }
  g_input_bytes = csv.size();
  g_csv_path = g_dir + "/prices.csv";
  corpus::write_file(g_csv_path, csv);
}

void run_statement(benchmark::State &state, const char *aggregate) {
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
    const std::string sql = std::string("SELECT ") + aggregate + "(price) FROM csv('" + g_csv_path + "')";
    for (auto _ : state) {
      if (session.run_script(sql, format, devnull, stderr) != 0) state.SkipWithError("the statement failed");
    }
  }
  std::fclose(devnull);
  conn.close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_input_bytes));
}

void BM_Sum(benchmark::State &state) { run_statement(state, "sum"); }
void BM_Avg(benchmark::State &state) { run_statement(state, "avg"); }

}  // namespace

int main(int argc, char **argv) {
  prepare();
  for (auto fn : {std::make_pair("BM_Sum", BM_Sum), std::make_pair("BM_Avg", BM_Avg)}) {
    benchmark::RegisterBenchmark(fn.first, fn.second)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Fastest);
  }
  RatioReporter reporter;
  const bool ok = RunInterleaved(argc, argv, reporter, 3);
  if (ok) {
    const double sum = reporter.Time("BM_Sum"), avg = reporter.Time("BM_Avg");
    if (sum > 0 && avg > 0) {
      std::printf("\navg(price) against sum(price) over %.1f MiB of CSV: %.2fx (%.1f ms vs %.1f ms; target <= 1.2x)\n",
                  static_cast<double>(g_input_bytes) / (1 << 20), avg / sum, avg, sum);
    }
  }
  std::remove(g_csv_path.c_str());
  rmdir(g_dir.c_str());
  return ok ? 0 : 1;
}
