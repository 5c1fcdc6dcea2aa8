// A join under a PRIMARY collation against its baseline, in the same run and
// build: the German word list (356,010 lines; generated words where it is
// missing) joined with the same list four times over, `SELECT count(*)`
// through a Session on one thread as the shell runs it, against a bare loop
// that reads both files, builds a hash table of the first one's ICU sort
// keys (each with its count of lines) and probes it with the second's. At
// the end the ratio, with its target.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/connection.h"
#include "ratio_reporter.h"
#include "sql/session.h"

namespace {

using tabulon::Connection;

std::string g_dir, g_left, g_right;
bool g_generated = false;
size_t g_pairs = 0;

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::string();
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Words from letters with accents and case.
std::string generated_words(unsigned seed, size_t count) {
  std::mt19937 rng(seed);
  const char *letters[] = {"a", "b", "e", "g", "i", "l", "m", "n", "o", "r", "s", "t", "u", "S",
                           "M", "\xC3\xA4", "\xC3\xA9", "\xC3\xBC", "\xC3\x9F", "E"};
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const size_t n = 3 + rng() % 6;
    for (size_t k = 0; k < n; ++k) out += letters[rng() % 20];
    out += '\n';
  }
  return out;
}

void prepare() {
  char dir[] = "/tmp/join-bench-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  g_dir = dir;
  std::string words = slurp("/usr/share/dict/ngerman");
  if (words.empty()) {
    g_generated = true;
    words = generated_words(1, 356010);
  }
  g_left = g_dir + "/left.txt";
  g_right = g_dir + "/right.txt";
  std::ofstream(g_left, std::ios::binary) << words;
  std::ofstream(g_right, std::ios::binary) << words << words << words << words;
}

void BM_JoinStatement(benchmark::State &state) {
  Connection conn;
  FILE *out = std::tmpfile();
  {
    tabulon::sql::Session session(conn, nullptr);
    std::string error;
    if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) state.SkipWithError("cannot load the module");
    tabulon::sql::FormatOptions format;
    session.run_script("SELECT icu_load_collation('de_DE', 'p', 'PRIMARY')", format, out, stderr);
    const std::string sql = "SELECT count(*) FROM lines('" + g_left + "') a JOIN lines('" + g_right +
                            "') b ON a.line = b.line COLLATE p";
    for (auto _ : state) {
      if (session.run_script(sql, format, out, stderr) != 0) state.SkipWithError("the statement failed");
    }
  }
  std::fclose(out);
  conn.close();
}

// The same count by hand: the first file's sort keys in a hash table, each
// with its number of lines, summed over the second file's lines.
void BM_SortKeyLoop(benchmark::State &state) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator *coll = ucol_open("de_DE", &status);
  ucol_setStrength(coll, UCOL_PRIMARY);
  std::u16string units;
  std::string key;
  auto sort_key = [&](const std::string &line) {
    units.resize(line.size() + 1);
    int32_t len = 0;
    UErrorCode st = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar *>(&units[0]), static_cast<int32_t>(units.size()), &len, line.data(),
                  static_cast<int32_t>(line.size()), &st);
    key.resize(key.capacity() < 64 ? 64 : key.capacity());
    int32_t n = ucol_getSortKey(coll, reinterpret_cast<const UChar *>(units.data()), len,
                                reinterpret_cast<uint8_t *>(&key[0]), static_cast<int32_t>(key.size()));
    if (n > static_cast<int32_t>(key.size())) {
      key.resize(static_cast<size_t>(n));
      n = ucol_getSortKey(coll, reinterpret_cast<const UChar *>(units.data()), len,
                          reinterpret_cast<uint8_t *>(&key[0]), n);
    }
    return std::string_view(key.data(), static_cast<size_t>(n));
  };
  for (auto _ : state) {
    std::unordered_map<std::string, size_t> keys;
    std::ifstream left(g_left, std::ios::binary), right(g_right, std::ios::binary);
    std::string line;
    while (std::getline(left, line)) ++keys[std::string(sort_key(line))];
    size_t pairs = 0;
    while (std::getline(right, line)) {
      auto it = keys.find(std::string(sort_key(line)));
      if (it != keys.end()) pairs += it->second;
    }
    g_pairs = pairs;
    benchmark::DoNotOptimize(pairs);
  }
  ucol_close(coll);
}

}  // namespace

int main(int argc, char **argv) {
  prepare();
  for (auto fn : {std::make_pair("BM_JoinStatement", BM_JoinStatement),
                  std::make_pair("BM_SortKeyLoop", BM_SortKeyLoop)}) {
    benchmark::RegisterBenchmark(fn.first, fn.second)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
  RatioReporter reporter;
  if (!RunInterleaved(argc, argv, reporter, 5)) return 1;
  const double sql = reporter.Time("BM_JoinStatement"), loop = reporter.Time("BM_SortKeyLoop");
  std::printf("\n%s", g_generated ? "(generated words: the German word list is missing)\n" : "");
  if (sql > 0 && loop > 0) {
    std::printf("JOIN under a PRIMARY collation (%zu pairs) against a sort-key hash table by hand, 1 thread:\n",
                g_pairs);
    std::printf("  %6.2fx   %8.1f ms vs %8.1f ms   (target <= 1.5x)\n", sql / loop, sql, loop);
  }
  std::remove(g_left.c_str());
  std::remove(g_right.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
