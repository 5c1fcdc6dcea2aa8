// What each output mode costs against list mode over the same rows: about
// 1.4 million lines (the German word list four times, or generated words
// where it is not installed) with their line numbers, through a writer to
// /dev/null (and the lines alone, as a bare SELECT line prints them). Targets: csv, tsv, json and ndjson within 1.5 times list, table
// and markdown (which hold every row and measure each cell) within 3 times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"
#include "ratio_reporter.h"
#include "sql/output/output_writer.h"

namespace {

using tabulon::sql::Cell;
using tabulon::sql::OutputMode;

const std::vector<std::string> &lines() {
  static const std::vector<std::string> kLines = [] {
    bool generated;
    const std::vector<std::string> words =
        corpus::words_or_generated(corpus::kGerman, corpus::kGermanWords, 20261222, &generated);
    std::vector<std::string> all;
    for (int copy = 0; copy < 4; ++copy) all.insert(all.end(), words.begin(), words.end());
    return all;
  }();
  return kLines;
}

void BM_Mode(benchmark::State &state, OutputMode mode, bool withNumber) {
  const std::vector<std::string> &rows = lines();
  std::unique_ptr<FILE, int (*)(FILE *)> devnull(std::fopen("/dev/null", "w"), &std::fclose);
  if (!devnull) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  tabulon::sql::OutputOptions options;
  options.header = true;
  for (auto _ : state) {
    auto writer = tabulon::sql::make_output_writer(mode, options, devnull.get());
    bool ok = withNumber ? writer->begin({"line", "n"}) : writer->begin({"line"});
    Cell cells[2];
    for (size_t i = 0; i < rows.size() && ok; ++i) {
      cells[0] = Cell::of_text(rows[i]);
      cells[1] = Cell::of_integer(static_cast<int64_t>(i + 1));
      ok = writer->row(cells, withNumber ? 2 : 1);
    }
    if (!(ok && writer->finish())) state.SkipWithError(writer->error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}

const std::pair<const char *, OutputMode> kModes[] = {
    {"list", OutputMode::List},     {"csv", OutputMode::Csv},
    {"tsv", OutputMode::Tsv},       {"json", OutputMode::Json},
    {"ndjson", OutputMode::Ndjson}, {"table", OutputMode::Table},
    {"markdown", OutputMode::Markdown},
};

}  // namespace

int main(int argc, char **argv) {
  // BM_Mode: rows of (line, number); BM_Lines: rows of the line alone.
  for (const char *shape : {"BM_Mode/", "BM_Lines/"}) {
    const bool withNumber = shape[3] == 'M';
    for (const auto &[name, mode] : kModes) {
      benchmark::RegisterBenchmark((std::string(shape) + name).c_str(), BM_Mode, mode, withNumber)
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", Fastest);
    }
  }
  RatioReporter reporter;
  if (!RunInterleaved(argc, argv, reporter)) return 1;
  for (const char *shape : {"BM_Mode/", "BM_Lines/"}) {
    const double list = reporter.Time(std::string(shape) + "list");
    std::printf("\n%zu rows of %s to /dev/null (CPU time, fastest repetition):\n", lines().size(),
                shape[3] == 'M' ? "(line, number)" : "(line)");
    for (const auto &[name, mode] : kModes) {
      const double t = reporter.Time(std::string(shape) + name);
      if (mode == OutputMode::List || t <= 0 || list <= 0) continue;
      const bool grid = mode == OutputMode::Table || mode == OutputMode::Markdown;
      std::printf("%-9s / list  %5.2fx   %7.1f ms vs %7.1f ms   (target <= %s)\n", name,
                  t / list, t, list, grid ? "3" : "1.5");
    }
  }
  return 0;
}
