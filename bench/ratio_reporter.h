// Shared by the benchmarks that print ratios: the fastest of repeated runs,
// and a console reporter that keeps each benchmark's time for the summary.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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
