// GROUP BY over more groups than its memory limit holds, the shell run as a
// user runs it (its own process, one thread): about 7 million distinct short
// lines (86 MiB, words of the German list with a number) grouped under a
// PRIMARY collation,
//
//   SELECT line, count(*), min(line), max(line) ... GROUP BY line COLLATE de1
//
// with --memory-limit 64MB against the same statement without a limit, and
// without a limit on a pool of 8 workers. The outputs are compared once
// before timing; the ratios of the times, and each run's peak resident size
// (wait4's ru_maxrss, the child process with its workers) against the
// input's size, are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "peak_memory.h"

namespace {

const char kWordList[] = "/usr/share/dict/ngerman";
constexpr size_t kInputBytes = size_t{86} << 20;
const char kLimit[] = "64MB";
constexpr double kPeakTargetMB = 96;
// Without a limit, at one thread and on the pool: at most this many times
// the input.
constexpr double kPeakTargetRatio = 6;
const char kPoolThreads[] = "8";

std::string g_dir;
std::string g_input;
std::string g_shell = TABULON_ICU_SHELL;
size_t g_inputBytes = 0;
long g_peak[3] = {0, 0, 0};  // KiB: limited, unlimited, unlimited on the pool

std::string sql() {
  return "SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY'); "
         "SELECT line, count(*), min(line), max(line) FROM lines('" +
         g_input + "') GROUP BY line COLLATE de1";
}

std::vector<std::string> shell(bool limited, const char *threads = "1") {
  std::vector<std::string> argv = {g_shell, "--threads", threads, "--no-progress", "--temp-directory", g_dir};
  if (limited) {
    argv.push_back("--memory-limit");
    argv.push_back(kLimit);
  }
  argv.push_back("-c");
  argv.push_back(sql());
  return argv;
}

bool same_files(const std::string &a, const std::string &b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::istreambuf_iterator<char> xi(x), yi(y), end;
  for (; xi != end && yi != end; ++xi, ++yi) {
    if (*xi != *yi) return false;
  }
  return xi == end && yi == end;
}

// Short words of the German list (or made-up ones) in a shuffled order,
// round after round, each with the round's number: every line distinct.
void prepare() {
  char dir[] = "/tmp/group-spill-bench-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  g_dir = dir;
  std::vector<std::string> words;
  {
    std::ifstream in(kWordList);
    for (std::string w; std::getline(in, w);) {
      if (!w.empty() && w.size() <= 12) words.push_back(w);
    }
  }
  std::mt19937 rng(20270102);
  if (words.empty()) {
    for (int i = 0; i < 200000; ++i) {
      std::string w;
      for (int k = 0; k < 4 + static_cast<int>(rng() % 9); ++k) w += static_cast<char>('a' + rng() % 26);
      words.push_back(w);
    }
  }
  std::shuffle(words.begin(), words.end(), rng);
  g_input = g_dir + "/input.txt";
  std::ofstream out(g_input, std::ios::binary);
  size_t written = 0, lines = 0;
  for (int round = 0; written < kInputBytes; ++round) {
    for (size_t i = 0; i < words.size() && written < kInputBytes; ++i) {
      const std::string line = words[i] + std::to_string(round) + "\n";
      out << line;
      written += line.size();
      ++lines;
    }
  }
  out.close();
  g_inputBytes = written;
  std::printf("input: %zu lines, %.1f MiB\n", lines, static_cast<double>(written) / (1 << 20));
  const std::string a = g_dir + "/a.out", b = g_dir + "/b.out", c = g_dir + "/c.out";
  if (peak_kib_of_child(shell(true), a) < 0 || peak_kib_of_child(shell(false), b) < 0 ||
      peak_kib_of_child(shell(false, kPoolThreads), c) < 0 || !same_files(a, b) || !same_files(b, c)) {
    std::fprintf(stderr, "GROUP BY line COLLATE de1 differs under the limit or on the pool (or failed)\n");
    std::exit(1);
  }
  std::remove(a.c_str());
  std::remove(b.c_str());
  std::remove(c.c_str());
}

void time_run(benchmark::State &state, bool limited, long *peak, const char *threads = "1") {
  for (auto _ : state) {
    const long kib = peak_kib_of_child(shell(limited, threads));
    if (kib < 0) {
      state.SkipWithError("the run failed");
      return;
    }
    *peak = std::max(*peak, kib);
  }
}

void BM_GroupCollatedLimited(benchmark::State &state) { time_run(state, true, &g_peak[0]); }
void BM_GroupCollatedUnlimited(benchmark::State &state) { time_run(state, false, &g_peak[1]); }
void BM_GroupCollatedPool(benchmark::State &state) { time_run(state, false, &g_peak[2], kPoolThreads); }

// Keeps each benchmark's wall time: the work is in child processes, whose
// CPU time the benchmark's own clock misses.
class WallTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        double &t = times_[run.run_name.function_name];
        const double now = run.GetAdjustedRealTime();
        if (t == 0 || now < t) t = now;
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

BENCHMARK(BM_GroupCollatedLimited)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GroupCollatedUnlimited)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GroupCollatedPool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  prepare();
  WallTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double a = reporter.time("BM_GroupCollatedLimited"), b = reporter.time("BM_GroupCollatedUnlimited"),
               c = reporter.time("BM_GroupCollatedPool");
  std::printf("\nGROUP BY line COLLATE de1 (PRIMARY), count/min/max:\n");
  std::printf("  one thread, limited %s / no limit: %8.0f / %8.0f ms = %.2fx\n", kLimit, a, b, b > 0 ? a / b : 0.0);
  std::printf("  no limit, one thread / %s threads:   %8.0f / %8.0f ms = %.2fx\n", kPoolThreads, b, c,
              c > 0 ? b / c : 0.0);
  const auto mb = [](long kib) { return static_cast<double>(kib) * 1024 / 1e6; };
  const auto ratio = [](long kib) { return static_cast<double>(kib) * 1024 / static_cast<double>(g_inputBytes); };
  std::printf("  peak resident size: limited %.1f MB (target <= %.0f MB)\n", mb(g_peak[0]), kPeakTargetMB);
  std::printf("  no limit, one thread: %.1f MB = %.2fx the input (target <= %.0fx)\n", mb(g_peak[1]),
              ratio(g_peak[1]), kPeakTargetRatio);
  std::printf("  no limit, %s threads: %.1f MB = %.2fx the input (target <= %.0fx)\n", kPoolThreads, mb(g_peak[2]),
              ratio(g_peak[2]), kPeakTargetRatio);
  std::string cleanup = "rm -rf '" + g_dir + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;
  benchmark::Shutdown();
  return 0;
}
