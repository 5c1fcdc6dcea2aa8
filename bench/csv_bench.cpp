// Reading a generated CSV of about 100 MB with quoted fields (separators,
// doubled quotes and the odd newline inside quotes) three ways over the same
// bytes, read through the same ByteReader in blocks of the same size:
//   - BM_Lines: a plain line splitter (memchr for LF), the cost of lines();
//   - BM_CsvReader: the shell's CSV reader, every field as a view;
//   - BM_Libcsv: Debian's libcsv (when it was found at build time), strict,
//     with its space trimming off so that it keeps the bytes as ours does.
// Each touches every line or field's length, and the summary prints the
// ratios of the fastest repetitions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "ratio_reporter.h"
#include "sql/source/byte_reader.h"
#include "sql/source/csv_reader.h"

#if defined(TABULON_HAVE_LIBCSV)
#include <csv.h>
#endif

namespace {

constexpr size_t kBlock = size_t{1} << 18;

// Hands out the text as a file would: copied into the caller's block.
class MemoryReader : public tabulon::sql::ByteReader {
 public:
  explicit MemoryReader(const std::string &bytes) : bytes_(bytes) {}
  long read(char *buf, size_t cap, std::string *) override {
    const size_t n = std::min(cap, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  const std::string &bytes_;
  size_t pos_ = 0;
};

const char *const kWords[] = {"Straße", "Müller", "data",  "value", "über", "quick", "brown",
                              "fox",    "jumps",  "lazy",  "dog",   "Ärger", "naïve", "café"};

std::string Words(std::mt19937 &rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  }
  return s;
}

// Rows of an id, a quoted "name, first", a quoted text that now and then
// holds doubled quotes or a newline, plain words, and a date.
const std::string &Csv() {
  static const std::string text = [] {
    std::mt19937 rng(13);
    std::string s = "id,name,comment,tags,date\n";
    s.reserve(105u << 20);
    for (uint64_t id = 1; s.size() < (100u << 20); ++id) {
      s += std::to_string(id);
      s += ",\"" + Words(rng, 1) + ", " + Words(rng, 1) + "\",\"";
      const unsigned kind = rng() % 100;
      s += Words(rng, 3);
      if (kind < 10) s += " \"\"quoted\"\" " + Words(rng, 1);
      if (kind == 10) s += "\n" + Words(rng, 2);
      s += "\"," + Words(rng, 2) + ",2026-12-" + std::to_string(10 + id % 20) + "\n";
    }
    return s;
  }();
  return text;
}

uint64_t SplitLines(tabulon::sql::ByteReader &in) {
  std::unique_ptr<char[]> block(new char[kBlock]);
  size_t begin = 0, end = 0;
  bool eof = false;
  uint64_t sum = 0;
  std::string error;
  for (;;) {
    const char *nl = static_cast<const char *>(std::memchr(block.get() + begin, '\n', end - begin));
    if (nl != nullptr) {
      sum += static_cast<uint64_t>(nl - (block.get() + begin));
      begin = static_cast<size_t>(nl - block.get()) + 1;
      continue;
    }
    if (eof) {
      sum += end - begin;
      return sum;
    }
    std::memmove(block.get(), block.get() + begin, end - begin);
    end -= begin;
    begin = 0;
    const long n = in.read(block.get() + end, kBlock - end, &error);
    if (n <= 0) eof = true;
    if (n > 0) end += static_cast<size_t>(n);
  }
}

void BM_Lines(benchmark::State &state) {
  for (auto _ : state) {
    MemoryReader in(Csv());
    benchmark::DoNotOptimize(SplitLines(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Csv().size()));
}

void BM_CsvReader(benchmark::State &state) {
  for (auto _ : state) {
    MemoryReader in(Csv());
    tabulon::sql::CsvReader reader(in, "bench.csv", tabulon::sql::CsvOptions::csv(), kBlock);
    std::string error;
    uint64_t sum = 0;
    while (reader.next(&error)) {
      for (std::string_view f : reader.fields()) sum += f.size();
      sum += static_cast<uint64_t>(reader.line());
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Csv().size()));
}

#if defined(TABULON_HAVE_LIBCSV)
struct LibcsvSum {
  uint64_t sum = 0;
};
void OnField(void *, size_t len, void *data) { static_cast<LibcsvSum *>(data)->sum += len; }
void OnRecord(int, void *data) { static_cast<LibcsvSum *>(data)->sum += 1; }
int NoSpace(unsigned char) { return 0; }

void BM_Libcsv(benchmark::State &state) {
  std::unique_ptr<char[]> block(new char[kBlock]);
  for (auto _ : state) {
    MemoryReader in(Csv());
    csv_parser parser;
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
      state.SkipWithError("csv_init failed");
      return;
    }
    csv_set_space_func(&parser, NoSpace);
    LibcsvSum sum;
    std::string error;
    long n;
    while ((n = in.read(block.get(), kBlock, &error)) > 0) {
      const auto len = static_cast<size_t>(n);
      if (csv_parse(&parser, block.get(), len, OnField, OnRecord, &sum) != len) {
        state.SkipWithError(csv_strerror(csv_error(&parser)));
        csv_free(&parser);
        return;
      }
    }
    csv_fini(&parser, OnField, OnRecord, &sum);
    csv_free(&parser);
    benchmark::DoNotOptimize(sum.sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Csv().size()));
}
BENCHMARK(BM_Libcsv)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
#endif

BENCHMARK(BM_Lines)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_CsvReader)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

void PrintRatio(const RatioReporter &r, const char *label, const char *num, const char *den,
                const char *note) {
  const double a = r.Time(num), b = r.Time(den);
  if (a <= 0 || b <= 0) {
    std::printf("  %-28s n/a (%s or %s did not run)\n", label, num, den);
    return;
  }
  std::printf("  %-28s %6.2fx  (%.1f ms / %.1f ms; %s)\n", label, a / b, a, b, note);
}

}  // namespace

int main(int argc, char **argv) {
  Csv();  // generated before any timing
  RatioReporter reporter;
  if (!RunInterleaved(argc, argv, reporter)) return 1;
  std::printf("\nreading %.1f MB of CSV (CPU time, fastest repetition):\n", Csv().size() / 1e6);
  // The reader alone against the bare line splitter: no target of its own;
  // csv() against lines() as statements is shell_bench's "csv() / lines() over
  // the same bytes".
  PrintRatio(reporter, "csv reader / lines", "BM_CsvReader", "BM_Lines", "components only, see shell_bench");
  PrintRatio(reporter, "libcsv / lines", "BM_Libcsv", "BM_Lines", "the alternative");
  PrintRatio(reporter, "csv reader / libcsv", "BM_CsvReader", "BM_Libcsv", "below 1: ours is faster");
  return 0;
}
