// Statements on a pool of worker connections against the same statements on
// one thread, in the same run and the same build, over the Debian German word
// list four times over (1.4 million lines; a generated list of the same size
// where the word list is missing). Each statement runs through a Session as
// the shell runs it, output to /dev/null; times are wall-clock. One reads the
// same lines as a CSV file, cut into blocks of records that the workers parse
// (bench/csv_pool_bench.cpp measures that over a larger file). At the end:
// the speed-up of each statement, with the machine's core count and load, and
// the peak resident size of ORDER BY line COLLATE de, each measured in a
// fresh process, against the input's size.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "engine/connection.h"
#include "peak_memory.h"
#include "ratio_reporter.h"
#include "statement_runner.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;

std::string g_dir;
std::string g_lines_path;
std::string g_csv_path;
size_t g_input_bytes = 0;
bool g_generated = false;

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }
// The pool's size under test: the cores, up to eight.
size_t pool_threads() { return std::min<size_t>(8, cores()); }

void prepare() {
  g_dir = corpus::make_temp_dir("parallel-bench");
  const std::string four =
      corpus::join_lines(corpus::words_or_generated(corpus::kGerman, corpus::kGermanWords, 20261222, &g_generated), 4);
  g_input_bytes = four.size();
  g_lines_path = g_dir + "/lines.txt";
  corpus::write_file(g_lines_path, four);
  // The same lines as a CSV of quoted words and their lengths.
  std::string csv = "word,n\n";
  for (size_t at = 0, end; (end = four.find('\n', at)) != std::string::npos; at = end + 1) {
    csv += '"' + four.substr(at, end - at) + "\"," + std::to_string(end - at) + "\n";
  }
  g_csv_path = g_dir + "/words.csv";
  corpus::write_file(g_csv_path, csv);
}

void load(Connection &conn) {
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
    std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
    std::abort();
  }
}

const char kSetup[] =
    "SELECT icu_load_collation('de_DE', 'de'); SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY')";

std::string statement(const std::string &name) {
  const std::string from = " FROM lines('" + g_lines_path + "')";
  if (name == "regexp") return "SELECT line" + from + " WHERE line REGEXP '^[A-Z].*ung$'";
  if (name == "upper") return "SELECT upper(line)" + from;
  if (name == "like") return "SELECT line" + from + " WHERE line LIKE '%stra%e%'";
  if (name == "csv") return "SELECT count(*) FROM csv('" + g_csv_path + "') WHERE word LIKE '%stra%e%'";
  // One function that calls ICU on every line, each line's answer printed.
  if (name == "lower") return "SELECT lower(line, 'de')" + from;
  if (name == "normalize") return "SELECT normalize(line, 'NFD')" + from;
  if (name == "is_normalized") return "SELECT is_normalized(line, 'NFKC')" + from;
  if (name == "strip_accents") return "SELECT strip_accents(line)" + from;
  if (name == "transliterate") return "SELECT transliterate(line, 'de-ASCII')" + from;
  if (name == "transliterate_nfd") return "SELECT transliterate(line, 'NFD; [:Nonspacing Mark:] Remove; NFC')" + from;
  if (name == "contains") return "SELECT contains(line, 'STRASSE' COLLATE de1)" + from;
  if (name == "instr") return "SELECT instr(line, 'ung' COLLATE de1)" + from;
  if (name == "order") return "SELECT line" + from + " ORDER BY line COLLATE de";
  return "SELECT line, count(*)" + from + " GROUP BY line COLLATE de1";
}

// One statement on `threads` threads; output to /dev/null.
void run_statement(benchmark::State &state, const std::string &name) {
  RunStatement(state, static_cast<size_t>(state.range(0)), kSetup, statement(name));
}

void BM_Regexp(benchmark::State &s) { run_statement(s, "regexp"); }
void BM_Upper(benchmark::State &s) { run_statement(s, "upper"); }
void BM_Like(benchmark::State &s) { run_statement(s, "like"); }
void BM_OrderCollated(benchmark::State &s) { run_statement(s, "order"); }
void BM_CsvFilter(benchmark::State &s) { run_statement(s, "csv"); }
void BM_GroupCollated(benchmark::State &s) { run_statement(s, "group"); }

// The functions that call ICU, each at 1 thread and at the shell's default
// (every core).
const char *const kFunctions[] = {"upper",         "lower",          "normalize",         "is_normalized",
                                  "strip_accents", "transliterate",  "transliterate_nfd", "contains",
                                  "instr",         "like",           "regexp"};

// Peak resident size in bytes of this program run afresh as
//   parallel_bench --peak-of THREADS PATH
long peak_bytes(size_t threads, const std::string &path) {
  return peak_bytes_of_run(std::to_string(threads) + " '" + path + "'");
}

// The --peak-of run: the module loaded and the pool opened (threads 0: no
// statement, the process's floor), then the sort.
int run_peak_task(size_t threads, const std::string &path) {
  Connection conn;
  load(conn);
  FILE *devnull = std::fopen("/dev/null", "w");
  {
    tabulon::sql::Session session(conn, nullptr);
    std::string error;
    if (!session.use_threads(std::max<size_t>(1, threads), TABULON3_ICU_BUILD_MODULE, &error)) return 1;
    session.run_script(kSetup, tabulon::sql::FormatOptions(), devnull, stderr);
    if (threads > 0) {
      session.run_script("SELECT line FROM lines('" + path + "') ORDER BY line COLLATE de",
                         tabulon::sql::FormatOptions(), devnull, stderr);
    }
  }
  std::fclose(devnull);
  conn.close();
  std::printf("%ld\n", own_peak_kib());
  return 0;
}


void print_summary(const WallReporter &r) {
  const size_t t = pool_threads();
  std::printf("\nspeed-up on %zu threads against 1 (wall time of the fastest repetition; %zu cores, "
              "load average %.1f%s):\n",
              t, cores(), load_average(), g_generated ? ", generated words: the word list is missing" : "");
  const double scanTarget = 0.6 * static_cast<double>(t), sortTarget = 0.4 * static_cast<double>(t);
  const struct {
    const char *label;
    const char *name;
    double target;
  } rows[] = {
      {"regexp filter", "BM_Regexp", scanTarget},
      {"upper() of every line", "BM_Upper", scanTarget},
      {"LIKE filter", "BM_Like", scanTarget},
      {"ORDER BY line COLLATE de", "BM_OrderCollated", sortTarget},
      {"GROUP BY line COLLATE de1 (PRIMARY)", "BM_GroupCollated", sortTarget},
      // The main connection only cuts CSV records into blocks (following
      // the quotes); the workers parse them.
      {"csv() count(*) of a LIKE filter", "BM_CsvFilter", sortTarget},
  };
  for (const auto &row : rows) {
    const double one = r.time(row.name, 1), many = r.time(row.name, t);
    if (one <= 0 || many <= 0) continue;
    std::printf("  %-38s %6.2fx   %8.1f ms vs %8.1f ms   (target >= %.1fx)\n", row.label, one / many, many,
                one, t <= 2 ? 1.0 : row.target);
  }
  std::printf("\nspeed-up of each function that calls ICU on the default %zu threads against 1:\n", cores());
  for (const char *name : kFunctions) {
    const std::string bm = std::string("BM_Function_") + name;
    const double one = r.time(bm, 1), many = r.time(bm, cores());
    if (one <= 0 || many <= 0) continue;
    std::printf("  %-38s %6.2fx   %8.1f ms vs %8.1f ms   (target >= 1.0x)\n", name,
                one / many, many, one);
  }
  const double input = static_cast<double>(g_input_bytes);
  const long floor = peak_bytes(0, g_lines_path);
  const long single = peak_bytes(1, g_lines_path);
  const long pooled = peak_bytes(t, g_lines_path);
  auto mib = [](double b) { return b / (1 << 20); };
  std::printf("\npeak memory of ORDER BY line COLLATE de over %.1f MiB (process with module and pool "
              "before the statement: %.1f MiB):\n",
              mib(input), mib(static_cast<double>(floor)));
  std::printf("  1 thread %.1f MiB (%.2fx the input), %zu threads %.1f MiB (%.2fx)   (target <= 4x)\n",
              mib(static_cast<double>(single)), static_cast<double>(single) / input, t,
              mib(static_cast<double>(pooled)), static_cast<double>(pooled) / input);
}

void register_all() {
  const long t = static_cast<long>(pool_threads());
  for (auto fn : {std::make_pair("BM_Regexp", BM_Regexp), std::make_pair("BM_Upper", BM_Upper),
                  std::make_pair("BM_Like", BM_Like), std::make_pair("BM_OrderCollated", BM_OrderCollated),
                  std::make_pair("BM_GroupCollated", BM_GroupCollated), std::make_pair("BM_CsvFilter", BM_CsvFilter)}) {
    benchmark::RegisterBenchmark(fn.first, fn.second)
        ->Arg(1)
        ->Arg(t)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
  for (const char *name : kFunctions) {
    benchmark::RegisterBenchmark((std::string("BM_Function_") + name).c_str(),
                                 [name](benchmark::State &s) { run_statement(s, name); })
        ->Arg(1)
        ->Arg(static_cast<long>(cores()))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-of") {
    return run_peak_task(static_cast<size_t>(std::atol(argv[2])), argv[3]);
  }
  prepare();
  register_all();
  WallReporter reporter;
  if (!RunInterleaved(argc, argv, reporter, 5)) return 1;
  print_summary(reporter);
  std::remove(g_lines_path.c_str());
  std::remove(g_csv_path.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
