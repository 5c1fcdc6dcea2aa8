// What the shell's SQL layer costs on top of the work it asks of the module
// and of ICU, over real words: the Debian German word list (356k words),
// four times over for 1.4 million lines; a generated list of the same size
// where the word list is missing. Each statement runs through a Session as
// the shell runs it, output to /dev/null, and each has its bare baseline in
// the same run:
//
//   filter cost per row   (LIKE 'x%' minus the plain count) / rows
//                         against one like() call per row through a call site
//   REGEXP filter         against uregex_setText + uregex_matches in a loop
//                         over the lines in memory, each converted to UTF-16
//   GROUP BY / ORDER BY   under a collation, against std::sort with
//                         ucol_strcoll (and counting runs, for the groups)
//   ORDER BY bytes        against std::sort of string_views
//   csv()                 against lines() over the same bytes
//
// The ratios, and the peak memory of the two byte-order sorts against the
// input's size, are printed at the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unicode/ucol.h>
#include <unicode/uregex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"
#include "engine/connection.h"
#include "peak_memory.h"
#include "ratio_reporter.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;
using tabulon::Value;

std::string g_dir;
std::string g_words_path;  // the word list once
std::string g_lines_path;  // four times
std::string g_csv_path;    // about 100 MB of CSV with quoted fields
std::vector<std::string> g_words;
std::vector<std::string> g_lines;
bool g_generated = false;

void prepare() {
  g_dir = corpus::make_temp_dir("shell-bench");
  g_words = corpus::words_or_generated(corpus::kGerman, corpus::kGermanWords, 20261222, &g_generated);
  g_words_path = g_dir + "/words.txt";
  corpus::write_file(g_words_path, corpus::join_lines(g_words));
  const std::string four = corpus::join_lines(g_words, 4);
  g_lines = corpus::split_lines(four);
  g_lines_path = g_dir + "/lines.txt";
  corpus::write_file(g_lines_path, four);
  // Three fields a record, the middle one quoted with an embedded comma (and
  // in every tenth record doubled quotes), until 100 MB.
  std::string csv = "word,note,n\n";
  for (size_t i = 0; csv.size() < 100u << 20; ++i) {
    const std::string &w = g_words[i % g_words.size()];
    csv += w + ",\"" + w + (i % 10 == 0 ? ", said \"\"" + w + "\"\"\"," : ", said I\",") +
           std::to_string(i) + "\n";
  }
  g_csv_path = g_dir + "/data.csv";
  corpus::write_file(g_csv_path, csv);
}

void cleanup() {
  for (const std::string &p : {g_words_path, g_lines_path, g_csv_path}) std::remove(p.c_str());
  rmdir(g_dir.c_str());
}

void load(Connection &conn) {
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
    std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
    std::abort();
  }
}

// Runs a script through a fresh session, as the shell does; its output goes
// to /dev/null.
void run_sql(benchmark::State &state, const std::string &setup, const std::string &sql) {
  Connection conn;
  load(conn);
  FILE *devnull = std::fopen("/dev/null", "w");
  tabulon::sql::Session session(conn, nullptr);
  tabulon::sql::FormatOptions format;
  if (!setup.empty() && session.run_script(setup, format, devnull, stderr) != 0) {
    state.SkipWithError("the setup failed");
  }
  for (auto _ : state) {
    if (session.run_script(sql, format, devnull, stderr) != 0) state.SkipWithError("the statement failed");
  }
  std::fclose(devnull);
}

std::string lines_of(const std::string &path) { return "lines('" + path + "')"; }

void BM_CountLines(benchmark::State &state) {
  run_sql(state, "", "SELECT count(*) FROM " + lines_of(g_lines_path));
}
void BM_CountLike(benchmark::State &state) {
  run_sql(state, "", "SELECT count(*) FROM " + lines_of(g_lines_path) + " WHERE line LIKE 'x%'");
}
// like('x%', line) through a call site, over the lines held as ready values.
void BM_LikeCalls(benchmark::State &state) {
  Connection conn;
  load(conn);
  std::vector<Value> lines;
  for (const std::string &l : g_lines) lines.push_back(Value::text(l));
  const Value pattern = Value::text("x%");
  tabulon::Statement stmt(conn);
  const int site = stmt.add_call_site("like", 2);
  int64_t matches = 0;
  Value args[2] = {pattern, Value()};
  for (auto _ : state) {
    for (const Value &l : lines) {
      args[1] = l;
      matches += stmt.call(site, args, 2).integer;
    }
  }
  benchmark::DoNotOptimize(matches);
}

const char kRegexp[] = ".*stra(ß|ss)e.*";
void BM_RegexpShell(benchmark::State &state) {
  run_sql(state, "", "SELECT line FROM " + lines_of(g_lines_path) + " WHERE line REGEXP '" + kRegexp + "'");
}
// The same matches on one compiled expression, in a bare loop over the lines
// as the source has them: UTF-8 bytes in memory. Each line is converted into
// one reused UTF-16 buffer (ICU's regular expressions take UTF-16), with the
// conversion the shell uses, then set as the text and matched; nothing else.
void BM_RegexpBare(benchmark::State &state) {
  size_t longest = 0;
  for (const std::string &l : g_lines) longest = std::max(longest, l.size());
  std::u16string line16(longest, u'\0');
  const std::u16string pattern = tabulon::utf8_to_utf16(kRegexp);
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression *re = uregex_open(reinterpret_cast<const UChar *>(pattern.data()),
                                       static_cast<int32_t>(pattern.size()), 0, nullptr, &status);
  int64_t matches = 0;
  for (auto _ : state) {
    for (const std::string &l : g_lines) {
      const size_t n = tabulon::utf8_to_utf16_into(l, line16.data());
      uregex_setText(re, reinterpret_cast<const UChar *>(line16.data()), static_cast<int32_t>(n), &status);
      matches += uregex_matches(re, 0, &status) ? 1 : 0;
    }
  }
  uregex_close(re);
  benchmark::DoNotOptimize(matches);
}

// A collator as icu_load_collation makes one, and the words in UTF-16.
struct Collated {
  UCollator *coll;
  std::vector<std::u16string> words;
  explicit Collated(UColAttributeValue strength) {
    UErrorCode status = U_ZERO_ERROR;
    coll = ucol_open("de_DE", &status);
    if (strength != UCOL_DEFAULT) ucol_setStrength(coll, strength);
    for (const std::string &w : g_words) words.push_back(tabulon::utf8_to_utf16(w));
  }
  ~Collated() { ucol_close(coll); }
  bool less(const std::u16string &a, const std::u16string &b) const {
    return ucol_strcoll(coll, reinterpret_cast<const UChar *>(a.data()), static_cast<int32_t>(a.size()),
                        reinterpret_cast<const UChar *>(b.data()), static_cast<int32_t>(b.size())) ==
           UCOL_LESS;
  }
};

void BM_GroupCollatedShell(benchmark::State &state) {
  run_sql(state, "SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY')",
          "SELECT line, count(*) FROM " + lines_of(g_words_path) + " GROUP BY line COLLATE de1");
}
// Groups without a hash: a stable sort, then runs of equal words.
void BM_GroupCollatedBare(benchmark::State &state) {
  Collated c(UCOL_PRIMARY);
  std::vector<const std::u16string *> order;
  size_t groups = 0;
  for (auto _ : state) {
    order.clear();
    for (const auto &w : c.words) order.push_back(&w);
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::u16string *a, const std::u16string *b) { return c.less(*a, *b); });
    groups = order.empty() ? 0 : 1;
    for (size_t i = 1; i < order.size(); ++i) groups += c.less(*order[i - 1], *order[i]) ? 1 : 0;
  }
  benchmark::DoNotOptimize(groups);
}

void BM_OrderCollatedShell(benchmark::State &state) {
  run_sql(state, "SELECT icu_load_collation('de_DE', 'de')",
          "SELECT line FROM " + lines_of(g_words_path) + " ORDER BY line COLLATE de");
}
void BM_OrderCollatedBare(benchmark::State &state) {
  Collated c(UCOL_DEFAULT);
  std::vector<const std::u16string *> order;
  for (auto _ : state) {
    order.clear();
    for (const auto &w : c.words) order.push_back(&w);
    std::sort(order.begin(), order.end(),
              [&](const std::u16string *a, const std::u16string *b) { return c.less(*a, *b); });
  }
  benchmark::DoNotOptimize(order.data());
}

void BM_OrderBytesShell(benchmark::State &state) {
  run_sql(state, "", "SELECT line FROM " + lines_of(g_lines_path) + " ORDER BY line");
}
// The lines as views of one block of the file's bytes.
void sort_views(const std::string &bytes) {
  std::vector<std::string_view> views;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string::npos) nl = bytes.size();
    views.emplace_back(bytes.data() + start, nl - start);
    start = nl + 1;
  }
  std::sort(views.begin(), views.end());
  benchmark::DoNotOptimize(views.data());
}
void BM_OrderBytesBare(benchmark::State &state) {
  const std::string bytes = corpus::slurp(g_lines_path);
  for (auto _ : state) sort_views(bytes);
}

void BM_CsvShell(benchmark::State &state) {
  run_sql(state, "", "SELECT count(*), max(n) FROM csv('" + g_csv_path + "')");
}
void BM_CsvAsLines(benchmark::State &state) {
  run_sql(state, "", "SELECT count(*), max(line) FROM " + lines_of(g_csv_path));
}

#define SHELL_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest)
SHELL_BENCH(BM_CountLines);
SHELL_BENCH(BM_CountLike);
SHELL_BENCH(BM_LikeCalls);
SHELL_BENCH(BM_RegexpShell);
SHELL_BENCH(BM_RegexpBare);
SHELL_BENCH(BM_GroupCollatedShell);
SHELL_BENCH(BM_GroupCollatedBare);
SHELL_BENCH(BM_OrderCollatedShell);
SHELL_BENCH(BM_OrderCollatedBare);
SHELL_BENCH(BM_OrderBytesShell);
SHELL_BENCH(BM_OrderBytesBare);
SHELL_BENCH(BM_CsvShell);
SHELL_BENCH(BM_CsvAsLines);

// Peak resident size, in bytes, of this program run afresh as
//   shell_bench --peak-of TASK PATH
long peak_bytes(const char *task, const std::string &path) {
  return peak_bytes_of_run(std::string(task) + " '" + path + "'");
}

// The task of a --peak-of run: nothing, the shell's sort, or the bare sort.
int run_peak_task(const std::string &task, const std::string &path) {
  if (task == "shell") {
    Connection conn;
    load(conn);
    FILE *devnull = std::fopen("/dev/null", "w");
    tabulon::sql::Session session(conn, nullptr);
    session.run_script("SELECT line FROM " + lines_of(path) + " ORDER BY line",
                       tabulon::sql::FormatOptions(), devnull, stderr);
    std::fclose(devnull);
  } else if (task == "bare") {
    sort_views(corpus::slurp(path));
  } else if (task == "module") {
    Connection conn;
    load(conn);
  }
  std::printf("%ld\n", own_peak_kib());
  return 0;
}

void print_memory() {
  const long input = static_cast<long>(corpus::slurp(g_lines_path).size());
  const long base = peak_bytes("module", g_lines_path);
  const long shell = peak_bytes("shell", g_lines_path);
  const long bare = peak_bytes("bare", g_lines_path);
  auto mib = [](long b) { return static_cast<double>(b) / (1 << 20); };
  std::printf("\npeak memory of ORDER BY line over %.1f MiB of input (a process with the module "
              "loaded: %.1f MiB):\n",
              mib(input), mib(base));
  std::printf("  shell %.1f MiB (%.2fx the input beyond that), bare sort %.1f MiB (%.2fx)\n", mib(shell),
              static_cast<double>(shell - base) / static_cast<double>(input), mib(bare),
              static_cast<double>(bare - base) / static_cast<double>(input));
}

void print_ratio(const char *label, double num, double den, const char *target) {
  if (num <= 0 || den <= 0) return;
  std::printf("%-46s %6.2fx   %9.1f vs %9.1f   (%s)\n", label, num / den, num, den, target);
}

void print_ratios(const RatioReporter &r) {
  const double rows = static_cast<double>(g_lines.size());
  std::printf("\nratios (CPU time of the fastest repetition; %zu lines, %zu words%s):\n", g_lines.size(),
              g_words.size(), g_generated ? ", generated: the word list is missing" : "");
  // Times are in milliseconds; per row in nanoseconds.
  const double filter = (r.Time("BM_CountLike") - r.Time("BM_CountLines")) * 1e6 / rows;
  const double call = r.Time("BM_LikeCalls") * 1e6 / rows;
  print_ratio("LIKE filter cost per row / like() call (ns)", filter, call, "target <= 1.5");
  print_ratio("REGEXP filter / bare ICU loop (ms)", r.Time("BM_RegexpShell"), r.Time("BM_RegexpBare"),
              "target <= 1.3");
  print_ratio("GROUP BY COLLATE de1 / sort and runs (ms)", r.Time("BM_GroupCollatedShell"),
              r.Time("BM_GroupCollatedBare"), "target <= 1.3");
  print_ratio("ORDER BY COLLATE de / std::sort (ms)", r.Time("BM_OrderCollatedShell"),
              r.Time("BM_OrderCollatedBare"), "target <= 1.3");
  print_ratio("ORDER BY line / std::sort of views (ms)", r.Time("BM_OrderBytesShell"),
              r.Time("BM_OrderBytesBare"), "target <= 1.5");
  print_ratio("csv() / lines() over the same bytes (ms)", r.Time("BM_CsvShell"), r.Time("BM_CsvAsLines"),
              "target <= 2");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-of") return run_peak_task(argv[2], argv[3]);
  prepare();
  RatioReporter reporter;
  if (!RunInterleaved(argc, argv, reporter)) {
    cleanup();
    return 1;
  }
  print_ratios(reporter);
  print_memory();
  cleanup();
  return 0;
}
