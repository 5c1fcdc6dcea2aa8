// Shared by the benchmarks that print ratios: the fastest of repeated runs,
// and a console reporter that keeps each benchmark's time for the summary.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Statistic for ComputeStatistics("min", Fastest): on a shared, noisy machine
// the fastest repetition is the one least disturbed.
inline double Fastest(const std::vector<double> &v) {
  return *std::min_element(v.begin(), v.end());
}

// Keeps each benchmark's CPU time per iteration (the fastest repetition when
// repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (run.run_type == Run::RT_Iteration || fastest) times_[name] = run.GetAdjustedCPUTime();
    }
  }
  double Time(const std::string &name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

// Runs the registered benchmarks into reporter, repeated and interleaved
// unless the command line says otherwise (later flags win), so that a burst of
// load elsewhere hits every variant alike. False on an unknown flag.
inline bool RunInterleaved(int argc, char **argv, benchmark::BenchmarkReporter &reporter,
                           int repetitions_count = 9) {
  std::vector<char *> args(argv, argv + argc);
  std::string repetitions_flag = "--benchmark_repetitions=" + std::to_string(repetitions_count);
  char *repetitions = repetitions_flag.data();
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  int nArgs = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&nArgs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nArgs, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

// Keeps each benchmark's wall time per iteration, by name and thread count
// (the fastest repetition), for the pool's speed-ups.
class WallReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (run.run_type == Run::RT_Iteration || fastest) {
        times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
      }
    }
  }
  double time(const std::string &name, size_t threads) const { return time(name + "/" + std::to_string(threads)); }
  double time(const std::string &key) const {
    auto it = times_.find(key);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

// The one-minute load average, printed beside a speed-up: other work on a
// shared machine takes cores from the pool.
inline double load_average() {
  double one = 0;
  if (FILE *f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}
