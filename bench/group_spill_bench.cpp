// GROUP BY over more groups than its memory limit holds, the shell run as a
// user runs it (its own process, one thread): about 7 million distinct short
// lines (86 MiB, words of the German list with a number) grouped under a
// PRIMARY collation,
//
//   SELECT line, count(*), min(line), max(line) ... GROUP BY line COLLATE de1
//
// with --memory-limit 64MB against the same statement without a limit. The
// outputs are compared once before timing; the ratio of the times and each
// run's peak resident size (wait4's ru_maxrss, the child process alone) are
// printed at the end.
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

std::string g_dir;
std::string g_input;
std::string g_shell = TABULON_ICU_SHELL;
long g_peak[2] = {0, 0};  // KiB: limited, unlimited

std::string sql() {
  return "SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY'); "
         "SELECT line, count(*), min(line), max(line) FROM lines('" +
         g_input + "') GROUP BY line COLLATE de1";
}

std::vector<std::string> shell(bool limited) {
  std::vector<std::string> argv = {g_shell, "--threads", "1", "--no-progress", "--temp-directory", g_dir};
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
  std::printf("input: %zu lines, %.1f MiB\n", lines, static_cast<double>(written) / (1 << 20));
  const std::string a = g_dir + "/a.out", b = g_dir + "/b.out";
  if (peak_kib_of_child(shell(true), a) < 0 || peak_kib_of_child(shell(false), b) < 0 || !same_files(a, b)) {
    std::fprintf(stderr, "GROUP BY line COLLATE de1 differs under the limit (or failed)\n");
    std::exit(1);
  }
  std::remove(a.c_str());
  std::remove(b.c_str());
}

void time_run(benchmark::State &state, bool limited, long *peak) {
  for (auto _ : state) {
    const long kib = peak_kib_of_child(shell(limited));
    if (kib < 0) {
      state.SkipWithError("the run failed");
      return;
    }
    *peak = std::max(*peak, kib);
  }
}

void BM_GroupCollatedLimited(benchmark::State &state) { time_run(state, true, &g_peak[0]); }
void BM_GroupCollatedUnlimited(benchmark::State &state) { time_run(state, false, &g_peak[1]); }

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

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  prepare();
  WallTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double a = reporter.time("BM_GroupCollatedLimited"), b = reporter.time("BM_GroupCollatedUnlimited");
  std::printf("\nGROUP BY line COLLATE de1 (PRIMARY), count/min/max, one thread:\n");
  std::printf("  limited %s / no limit: %8.0f / %8.0f ms = %.2fx\n", kLimit, a, b, b > 0 ? a / b : 0.0);
  std::printf("  peak resident size: limited %.1f MB (target <= %.0f MB), no limit %.1f MB\n",
              static_cast<double>(g_peak[0]) * 1024 / 1e6, kPeakTargetMB,
              static_cast<double>(g_peak[1]) * 1024 / 1e6);
  std::string cleanup = "rm -rf '" + g_dir + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;
  benchmark::Shutdown();
  return 0;
}
