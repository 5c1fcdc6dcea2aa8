// ORDER BY over an input four times its memory limit, the shell run as a
// user runs it (its own process, one thread), against GNU sort given the
// same memory and a temporary directory of its own:
//
//   ORDER BY line, --memory-limit L      against  LC_ALL=C sort --parallel=1 -S L -T DIR
//   ORDER BY line COLLATE de, limit L    against  the same statement without a limit
//
// Each pair's outputs are compared once before timing. The ratios, and each
// run's peak resident size (wait4's ru_maxrss, the child process alone)
// against the limit, are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corpus.h"
#include "peak_memory.h"
#include "ratio_reporter.h"

namespace {

constexpr size_t kLimitBytes = size_t{32} << 20;   // 32 MiB
constexpr size_t kInputBytes = 4 * kLimitBytes;

std::string g_dir;
std::string g_input;
std::string g_shell = TABULON_ICU_SHELL;
long g_peak[4] = {0, 0, 0, 0};  // KiB: bytes sort, GNU sort, collated with and without a limit

std::string limit_text() { return std::to_string(kLimitBytes >> 10) + "KiB"; }

std::vector<std::string> shell(const std::string &sql, bool limited) {
  std::vector<std::string> argv = {g_shell, "--threads", "1", "--temp-directory", g_dir};
  if (limited) {
    argv.push_back("--memory-limit");
    argv.push_back(limit_text());
  }
  argv.push_back("-c");
  argv.push_back(sql);
  return argv;
}

const std::string kLoad = "SELECT icu_load_collation('de_DE', 'de'); ";
std::string bytes_sql() { return "SELECT line FROM lines('" + g_input + "') ORDER BY line"; }
std::string collated_sql() { return kLoad + "SELECT line FROM lines('" + g_input + "') ORDER BY line COLLATE de"; }
std::vector<std::string> gnu_sort() {
  return {"sort", "--parallel=1", "-S", std::to_string(kLimitBytes >> 10) + "K", "-T", g_dir, g_input};
}

// Words of the German list (or made-up ones) with numbers, to the size.
void prepare() {
  g_dir = corpus::make_temp_dir("spill-bench");
  bool generated;
  const std::vector<std::string> words = corpus::words_or_generated(corpus::kGerman, 300000, 20270102, &generated);
  std::mt19937 rng(20270102);
  g_input = g_dir + "/input.txt";
  std::ofstream out(g_input, std::ios::binary);
  size_t written = 0;
  while (written < kInputBytes) {
    const std::string line = words[rng() % words.size()] + " " + std::to_string(rng() % 1000000) + "\n";
    out << line;
    written += line.size();
  }
  out.close();
  // The same answers first.
  const std::string a = g_dir + "/a.out", b = g_dir + "/b.out";
  if (peak_kib_of_child(shell(bytes_sql(), true), a) < 0 || peak_kib_of_child(gnu_sort(), b) < 0 ||
      corpus::slurp(a) != corpus::slurp(b)) {
    std::fprintf(stderr, "ORDER BY line under the limit and GNU sort differ\n");
    std::exit(1);
  }
  if (peak_kib_of_child(shell(collated_sql(), true), a) < 0 || peak_kib_of_child(shell(collated_sql(), false), b) < 0 ||
      corpus::slurp(a) != corpus::slurp(b)) {
    std::fprintf(stderr, "ORDER BY line COLLATE de differs under the limit\n");
    std::exit(1);
  }
  std::remove(a.c_str());
  std::remove(b.c_str());
}

void time_run(benchmark::State &state, const std::vector<std::string> &argv, long *peak) {
  for (auto _ : state) {
    const long kib = peak_kib_of_child(argv);
    if (kib < 0) {
      state.SkipWithError("the run failed");
      return;
    }
    *peak = std::max(*peak, kib);
  }
}

void BM_OrderBytesLimited(benchmark::State &state) { time_run(state, shell(bytes_sql(), true), &g_peak[0]); }
void BM_GnuSortLimited(benchmark::State &state) { time_run(state, gnu_sort(), &g_peak[1]); }
void BM_OrderCollatedLimited(benchmark::State &state) { time_run(state, shell(collated_sql(), true), &g_peak[2]); }
void BM_OrderCollatedUnlimited(benchmark::State &state) {
  time_run(state, shell(collated_sql(), false), &g_peak[3]);
}

#define SPILL_BENCH(name)                                                                      \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)-> \
      ComputeStatistics("min", Fastest)

// Keeps each benchmark's wall time of its fastest repetition: the work is
// in child processes, whose CPU time the benchmark's own clock misses.
class WallTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  double time(const std::string &name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};
SPILL_BENCH(BM_OrderBytesLimited);
SPILL_BENCH(BM_GnuSortLimited);
SPILL_BENCH(BM_OrderCollatedLimited);
SPILL_BENCH(BM_OrderCollatedUnlimited);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // GNU sort and the shell's children compare bytes, whatever the caller's locale.
  setenv("LC_ALL", "C", 1);
  prepare();
  WallTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char *label, const char *num, const char *den, const char *target) {
    const double a = reporter.time(num), b = reporter.time(den);
    std::printf("  %-48s %8.0f / %8.0f ms = %.2fx  (%s)\n", label, a, b, b > 0 ? a / b : 0.0, target);
  };
  std::printf("\nratios (wall time of the fastest of 3 runs, one thread each):\n");
  ratio("ORDER BY line, limited / GNU sort -S", "BM_OrderBytesLimited", "BM_GnuSortLimited", "target <= 1.0");
  ratio("ORDER BY COLLATE de, limited / no limit", "BM_OrderCollatedLimited", "BM_OrderCollatedUnlimited",
        "target <= 1.5");
  const double limitMiB = static_cast<double>(kLimitBytes) / (1 << 20);
  std::printf("\ninput %.0f MiB, memory limit %.0f MiB; peak resident size (target <= limit + 32 MiB):\n",
              static_cast<double>(kInputBytes) / (1 << 20), limitMiB);
  const char *names[] = {"ORDER BY line, limited", "GNU sort -S", "ORDER BY COLLATE de, limited",
                         "ORDER BY COLLATE de, no limit"};
  for (int i = 0; i < 4; ++i) std::printf("  %-32s %7.1f MiB\n", names[i], static_cast<double>(g_peak[i]) / 1024);
  std::string cleanup = "rm -rf '" + g_dir + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;
  benchmark::Shutdown();
  return 0;
}
