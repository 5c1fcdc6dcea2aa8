// The shell's Unicode functions and decoder against ICU used directly, over
// the French word list four times over (an NFD copy made here) and the
// Swedish list, which is ISO-8859-1. Each pair runs in the same process,
// interleaved and repeated; the ratios are printed after the runs. The
// functions are measured as a call site calls them, and again through the
// shell's SQL (a Session over a file, as the shell runs a statement), where
// the reading of the file's lines is part of the cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/usearch.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"
#include "engine/connection.h"
#include "ratio_reporter.h"
#include "sql/source/line_splitter.h"
#include "sql/session.h"
#include "sql/source/text_decoder.h"
#include "sql/function/unicode_functions.h"

namespace {

using tabulon::sql::ValueType;
using tabulon::sql::BuiltinArg;
using tabulon::sql::BuiltinCall;
using tabulon::sql::BuiltinDef;
using tabulon::sql::BuiltinResult;
using tabulon::sql::BuiltinState;
using tabulon::sql::CollationInfo;

// Applied to the French list and to the Swedish bytes alike, so each time in the report is for a
// pass over four lists, not one.
constexpr int kCopies = 4;
// Decomposes, drops the marks, recomposes: é becomes e plus U+0301, the mark is removed, and e is
// left. Only the bare ICU side uses this id; strip_accents is called without one.
const char kStripId[] = "NFD; [:Nonspacing Mark:] Remove; NFC";
// Both sides of the transliterate pair take this same id, so they do the same conversion.
const char kLatinId[] = "Any-Latin; Latin-ASCII";

// Ends the process from wherever it is called, a running benchmark included, so a failed run never
// gets as far as printing ratios.
[[noreturn]] void Die(const std::string &why) {
  std::fprintf(stderr, "unicode_bench: %s\n", why.c_str());
  std::exit(1);
}

// An empty result counts as a failure: this benchmark has no generated list to fall back on.
std::string ReadFile(const char *path) {
  std::string bytes = corpus::slurp(path);
  if (bytes.empty()) Die(std::string("cannot read ") + path);
  return bytes;
}

// Built on the first call and kept to the end of the program, so the string views that Text()
// makes of these lines stay valid. The list is taken as it stands; nothing here normalizes it.
const std::vector<std::string> &FrenchNfc() {
  static const std::vector<std::string> lines = [] {
    const std::vector<std::string> once = corpus::split_lines(ReadFile(corpus::kFrench));
    std::vector<std::string> out;
    // Whole lists follow one another, so the copying itself never puts the same word on two
    // neighbouring lines.
    for (int i = 0; i < kCopies; i++) out.insert(out.end(), once.begin(), once.end());
    return out;
  }();
  return lines;
}

// One line out for each line in, in the same order. The SQL benchmarks rely on this when they
// expect FrenchNfc().size() rows from the NFD file.
const std::vector<std::string> &FrenchNfd() {
  static const std::vector<std::string> lines = [] {
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(st);
    std::vector<std::string> out;
    for (const std::string &s : FrenchNfc()) {
      std::string d;
      // The sink appends to its string, hence a new d for each line.
      icu::StringByteSink<std::string> sink(&d);
      nfd->normalizeUTF8(0, s, sink, nullptr, st);
      out.push_back(d);
    }
    // One check after the loop is enough: ICU calls do nothing once the status holds a failure, so
    // the first error is still there.
    if (U_FAILURE(st)) Die("cannot make the NFD copy");
    return out;
  }();
  return lines;
}

// The ICU loops read these ready UTF-16 copies and so pay for no conversion per line, while the
// built-ins are handed UTF-8.
std::vector<std::u16string> To16(const std::vector<std::string> &lines) {
  std::vector<std::u16string> out;
  out.reserve(lines.size());
  for (const std::string &s : lines) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    // The length is passed because getBuffer() need not end in a NUL; the characters are copied
    // because u is gone after this iteration.
    out.emplace_back(u.getBuffer(), static_cast<size_t>(u.length()));
  }
  return out;
}

const std::vector<std::u16string> &FrenchNfc16() {
  static const std::vector<std::u16string> lines = To16(FrenchNfc());
  return lines;
}
const std::vector<std::u16string> &FrenchNfd16() {
  static const std::vector<std::u16string> lines = To16(FrenchNfd());
  return lines;
}

// One call site of a built-in, called as the executor would: argument views
// refilled per row, state and result buffer kept.
class Site {
 public:
  // Finds the function by its exact name in the table and keeps a pointer to the entry, not a
  // copy. An unknown name ends the program here, so call() can use def_ unchecked.
  explicit Site(const char *name) {
    size_t count = 0;
    const BuiltinDef *table = tabulon::sql::unicode_functions(&count);
    for (size_t i = 0; i < count; i++) {
      if (std::strcmp(table[i].name, name) == 0) def_ = &table[i];
    }
    if (!def_) Die(std::string("no built-in ") + name);
  }
  // The caller fills these before call(). They hold views, so the text behind them must live until
  // the call returns; an argument that is the same for every row can be set once.
  BuiltinArg args[2];
  // Functions of two arguments need this set to 2 before the first call, or args[1] goes
  // unannounced.
  int nArgs = 1;
  // Returns the one result buffer, which the next call overwrites, so a caller must use or copy
  // the answer before calling again.
  const BuiltinResult &call() {
    // Reset for each row, so that a function that sets no type answers Null and not the type of
    // the row before.
    result_.type = ValueType::Null;
    // The state starts out null and is handed over by reference: what a function stores there on
    // one row is there on the next.
    BuiltinCall c{state_, args, nArgs, result_};
    def_->fn(c);
    // The error text is never cleared between rows, as the first one ends the program.
    if (!result_.error.empty()) Die(result_.error);
    return result_;
  }

 private:
  const BuiltinDef *def_ = nullptr;
  std::unique_ptr<BuiltinState> state_;
  BuiltinResult result_;
};

// Makes a view without copying the text. A collation has to be set on the argument afterwards, and
// again whenever the argument is rebuilt.
BuiltinArg Text(std::string_view s) {
  BuiltinArg a;
  a.type = ValueType::Text;
  a.text = s;
  return a;
}

void SetItems(benchmark::State &state, size_t lines) {
  // Iterations times lines gives the total handled, so the rate the library reports is in lines
  // per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}

// ---- normalize over NFC text / unorm2_isNormalized ----

void BM_NormalizeNfcText(benchmark::State &state) {
  Site site("normalize");
  for (auto _ : state) {
    for (const std::string &line : FrenchNfc()) {
      site.args[0] = Text(line);
      benchmark::DoNotOptimize(site.call().text.data());
    }
  }
  SetItems(state, FrenchNfc().size());
}

// Asks only whether a line is already NFC and writes no text, which makes it the least work
// normalize could do on lines that need no change.
void BM_IcuIsNormalized(benchmark::State &state) {
  UErrorCode st = U_ZERO_ERROR;
  // A shared instance that belongs to ICU, so it is not closed.
  const UNormalizer2 *nfc = unorm2_getNFCInstance(&st);
  for (auto _ : state) {
    for (const std::u16string &line : FrenchNfc16()) {
      benchmark::DoNotOptimize(
          unorm2_isNormalized(nfc, line.data(), static_cast<int32_t>(line.size()), &st));
    }
  }
  SetItems(state, FrenchNfc().size());
}

// ---- normalize over NFD text / unorm2_normalize ----

void BM_NormalizeNfdText(benchmark::State &state) {
  Site site("normalize");
  for (auto _ : state) {
    for (const std::string &line : FrenchNfd()) {
      site.args[0] = Text(line);
      benchmark::DoNotOptimize(site.call().text.data());
    }
  }
  SetItems(state, FrenchNfd().size());
}

void BM_IcuNormalize(benchmark::State &state) {
  UErrorCode st = U_ZERO_ERROR;
  const UNormalizer2 *nfc = unorm2_getNFCInstance(&st);
  // Reused for every line. It must hold the longest result: an overflow would leave a failure in
  // st, and the calls after it would return without working.
  std::vector<char16_t> out(1024);
  for (auto _ : state) {
    for (const std::u16string &line : FrenchNfd16()) {
      benchmark::DoNotOptimize(unorm2_normalize(nfc, line.data(), static_cast<int32_t>(line.size()),
                                                out.data(), static_cast<int32_t>(out.size()), &st));
    }
  }
  SetItems(state, FrenchNfd().size());
}

// ---- strip_accents and transliterate / one transliterator ----

void BM_StripAccents(benchmark::State &state) {
  Site site("strip_accents");
  for (auto _ : state) {
    for (const std::string &line : FrenchNfc()) {
      site.args[0] = Text(line);
      benchmark::DoNotOptimize(site.call().text.data());
    }
  }
  SetItems(state, FrenchNfc().size());
}

void BM_Transliterate(benchmark::State &state) {
  Site site("transliterate");
  site.nArgs = 2;
  // Set once outside the loop; only the first argument changes from row to row.
  site.args[1] = Text(kLatinId);
  for (auto _ : state) {
    for (const std::string &line : FrenchNfc()) {
      site.args[0] = Text(line);
      benchmark::DoNotOptimize(site.call().text.data());
    }
  }
  SetItems(state, FrenchNfc().size());
}

// Opens the transliterator once, before the timing starts, so the loop measures the conversion
// alone.
void IcuTransliterator(benchmark::State &state, const char *id) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::Transliterator> t(
      icu::Transliterator::createInstance(id, UTRANS_FORWARD, st));
  if (U_FAILURE(st)) Die(std::string("cannot open ") + id);
  icu::UnicodeString text;
  for (auto _ : state) {
    for (const std::u16string &line : FrenchNfc16()) {
      // transliterate() works in place, so each line is first copied into the reused string; that
      // copy is part of the measured cost.
      text.setTo(line.data(), static_cast<int32_t>(line.size()));
      t->transliterate(text);
      benchmark::DoNotOptimize(text.getBuffer());
    }
  }
  SetItems(state, FrenchNfc().size());
}
void BM_IcuStripTransliterator(benchmark::State &state) { IcuTransliterator(state, kStripId); }
void BM_IcuLatinTransliterator(benchmark::State &state) { IcuTransliterator(state, kLatinId); }

// ---- contains under a collation / one usearch searcher ----

const CollationInfo kFr1{"fr1", "fr", "PRIMARY"};

void BM_ContainsCollated(benchmark::State &state) {
  Site site("contains");
  site.nArgs = 2;
  site.args[1] = Text("ecole");
  // Text() leaves the collation unset, so it is added here. At primary strength accents and case
  // do not count: the pattern ecole also finds École.
  site.args[1].collation = &kFr1;
  int64_t found = 0;
  for (auto _ : state) {
    for (const std::string &line : FrenchNfc()) {
      site.args[0] = Text(line);
      found += site.call().integer;
    }
  }
  benchmark::DoNotOptimize(found);
  // Matches per pass, whatever the number of iterations: 120 matches over 3 passes show as 40. The
  // ICU benchmark reports the same counter, so the two can be compared in the output.
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  SetItems(state, FrenchNfc().size());
}

void BM_IcuUsearch(benchmark::State &state) {
  UErrorCode st = U_ZERO_ERROR;
  UCollator *collator = ucol_open("fr", &st);
  // Must come before the searcher is opened, because the searcher takes the strength from the
  // collator at that point.
  ucol_setStrength(collator, UCOL_PRIMARY);
  const std::u16string pattern = u"ecole";
  const std::u16string first = u"x";
  UStringSearch *searcher =
      usearch_openFromCollator(pattern.data(), static_cast<int32_t>(pattern.size()), first.data(),
                               1, collator, nullptr, &st);
  if (U_FAILURE(st)) Die("cannot open the searcher");
  int64_t found = 0;
  for (auto _ : state) {
    for (const std::u16string &line : FrenchNfc16()) {
      // An empty text would put an error into st and stop the calls that follow. Skipping it
      // leaves the count right, as an empty line cannot contain the pattern.
      if (line.empty()) continue;
      usearch_setText(searcher, line.data(), static_cast<int32_t>(line.size()), &st);
      // Only the first match is looked for, since contains() too answers just yes or no for a
      // line.
      found += usearch_first(searcher, &st) != USEARCH_DONE;
    }
  }
  benchmark::DoNotOptimize(found);
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  // The searcher uses the collator without owning it, so it is closed first and the collator
  // separately after it.
  usearch_close(searcher);
  ucol_close(collator);
  SetItems(state, FrenchNfc().size());
}

// ---- reading Latin-1 with the decoder / reading UTF-8 as it is ----

class FileReader : public tabulon::sql::ByteReader {
 public:
  explicit FileReader(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) Die("cannot open " + path);
  }
  ~FileReader() override { ::close(fd_); }
  // Gives the number of bytes read, 0 at the end of the file, or -1 with the system's message in
  // error.
  long read(char *buf, size_t cap, std::string *error) override {
    const ssize_t n = ::read(fd_, buf, cap);
    if (n < 0) *error = std::strerror(errno);
    return static_cast<long>(n);
  }

 private:
  int fd_;
};

// The two strings are paths of temporary files, not their contents; lines is the count both files
// must give.
struct SwedishFiles {
  std::string latin1, utf8;
  size_t lines = 0;
};

// mkstemp writes the chosen name into path, which is why it is a writable array. A short write
// counts as a failure. The file stays until main unlinks it.
std::string WriteTemp(const std::string &bytes) {
  char path[] = "/tmp/unicode_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    Die("cannot write a temporary file");
  }
  ::close(fd);
  return path;
}

// The same text in two encodings. The UTF-8 file is the larger: å is the one byte E5 in Latin-1
// and the two bytes C3 A5 in UTF-8. The lines are the same in both.
const SwedishFiles &Swedish() {
  static const SwedishFiles files = [] {
    const std::string once = ReadFile(corpus::kSwedish);
    std::string latin1;
    for (int i = 0; i < kCopies; i++) latin1 += once;
    icu::UnicodeString u(latin1.data(), static_cast<int32_t>(latin1.size()), "ISO-8859-1");
    std::string utf8;
    u.toUTF8String(utf8);
    SwedishFiles f;
    f.latin1 = WriteTemp(latin1);
    f.utf8 = WriteTemp(utf8);
    f.lines = corpus::split_lines(utf8).size();
    return f;
  }();
  return files;
}

// Each iteration opens the file, decodes it and splits it to the end, so the opening is part of
// the time on both sides of the pair.
void ReadLines(benchmark::State &state, const std::string &path, const char *encoding) {
  size_t total = 0;
  for (auto _ : state) {
    tabulon::sql::DecoderOptions options;
    options.encoding = encoding;
    options.inputName = path;
    std::string error;
    auto decoder =
        tabulon::sql::TextDecoder::open(std::make_unique<FileReader>(path), options, &error);
    if (!decoder) Die(error);
    tabulon::sql::LineSplitter splitter(*decoder, tabulon::sql::NewlineMode::Lf);
    tabulon::sql::Line line;
    size_t bytes = 0;
    int r;
    while ((r = splitter.next(&line, &error)) == 1) bytes += line.text.size();
    // The loop stops on anything but 1, so a read error has to be told from the normal end here.
    if (r < 0) Die(error);
    benchmark::DoNotOptimize(bytes);
    // The number of the last line read serves as the line count.
    total = static_cast<size_t>(line.number);
  }
  if (total != Swedish().lines) Die("the two readings disagree on the line count");
  SetItems(state, total);
}
void BM_ReadLatin1Decoded(benchmark::State &state) {
  ReadLines(state, Swedish().latin1, "ISO-8859-1");
}
void BM_ReadUtf8AsIs(benchmark::State &state) { ReadLines(state, Swedish().utf8, ""); }

// ---- the same through the shell's SQL ----

struct FrenchFiles {
  // Paths of temporary files, as in SwedishFiles.
  std::string nfc, nfd;
};

// The last line gets a newline too, and blank lines are kept, so the file has as many lines as the
// list.
std::string Joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &s : lines) out += s + "\n";
  return out;
}

const FrenchFiles &French() {
  static const FrenchFiles files{WriteTemp(Joined(FrenchNfc())), WriteTemp(Joined(FrenchNfd()))};
  return files;
}

// Runs sql through one session, its rows to /dev/null; the check is the one
// row it answers.
void RunSql(benchmark::State &state, const std::string &sql, const std::string &want) {
  // Runs the statement once untimed and compares its answer with want, then times it in the same
  // session, so a wrong answer is never measured.
  tabulon::Connection conn;
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) Die("cannot load the module: " + error);
  tabulon::sql::Session session(conn, nullptr);
  tabulon::sql::FormatOptions format;
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  const std::string setup = "SELECT icu_load_collation('fr_FR', 'fr1', 'PRIMARY')";
  // The collation is loaded for every statement, used or not. Its row goes into the same buffer as
  // the answer.
  if (session.run_script(setup, format, out, stderr) != 0 || session.run_script(sql, format, out, stderr) != 0) {
    Die("the statement failed: " + sql);
  }
  // buf and len are only brought up to date by a flush or a close, so this must come before they
  // are read.
  std::fflush(out);
  // The setup's row prints as an empty line, hence the leading newline: a want of 84 must give an
  // empty line and then 84.
  if (std::string(buf, len) != "\n" + want + "\n") Die(sql + " answered " + std::string(buf, len));
  // The stream is closed before its buffer is freed; the buffer belongs to the caller from then
  // on.
  std::fclose(out);
  std::free(buf);
  FILE *devnull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    if (session.run_script(sql, format, devnull, stderr) != 0) Die("the statement failed: " + sql);
  }
  std::fclose(devnull);
}

void BM_SqlReadLatin1Decoded(benchmark::State &state) {
  RunSql(state, "SELECT count(*) FROM lines('" + Swedish().latin1 + "', encoding => 'ISO-8859-1')",
         std::to_string(Swedish().lines));
  SetItems(state, Swedish().lines);
}
void BM_SqlReadUtf8AsIs(benchmark::State &state) {
  RunSql(state, "SELECT count(*) FROM lines('" + Swedish().utf8 + "')", std::to_string(Swedish().lines));
  SetItems(state, Swedish().lines);
}
// The plain read of the same files, so that what a function adds to a
// statement can be told from the reading.
void BM_SqlCountNfd(benchmark::State &state) {
  RunSql(state, "SELECT count(*) FROM lines('" + French().nfd + "')", std::to_string(FrenchNfc().size()));
  SetItems(state, FrenchNfc().size());
}
// The plain read that is subtracted from the contains statement, which reads the same NFC file.
void BM_SqlCountNfc(benchmark::State &state) {
  RunSql(state, "SELECT count(*) FROM lines('" + French().nfc + "')", std::to_string(FrenchNfc().size()));
  SetItems(state, FrenchNfc().size());
}
void BM_SqlNormalizeNfdText(benchmark::State &state) {
  // The condition makes normalize run on every line while the output stays one row. Expecting the
  // full line count also checks that no line, blank ones included, normalizes to null.
  RunSql(state, "SELECT count(*) FROM lines('" + French().nfd + "') WHERE normalize(line) IS NOT NULL",
         std::to_string(FrenchNfc().size()));
  SetItems(state, FrenchNfc().size());
}
void BM_SqlContainsCollated(benchmark::State &state) {
  static const std::string found = [] {
    // What the bare searcher finds, for the check.
    size_t n = 0;
    // The expected count comes from the built-in itself, called directly, so the check is that SQL
    // and a direct call agree. Being static, it is worked out once for all repetitions.
    Site site("contains");
    // The same locale and strength that RunSql loads as fr1, so that both counts rest on one
    // collation.
    CollationInfo fr{"fr1", "fr_FR", "PRIMARY"};
    site.nArgs = 2;
    for (const std::string &s : FrenchNfc()) {
      site.args[0] = Text(s);
      site.args[1] = Text("ecole");
      site.args[1].collation = &fr;
      n += static_cast<size_t>(site.call().integer);
    }
    return std::to_string(n);
  }();
  RunSql(state, "SELECT count(*) FROM lines('" + French().nfc + "') WHERE contains(line, 'ecole' COLLATE fr1)",
         found);
  SetItems(state, FrenchNfc().size());
}

void PrintRatio(const RatioReporter &r, const char *label, const char *num, const char *den,
                double limit) {
  const double a = r.Time(num);
  const double b = r.Time(den);
  if (a <= 0 || b <= 0) return;
  std::printf("%-58s %6.2fx   %8.2f ms vs %8.2f ms   (target <= %.1f)%s\n", label, a / b, a, b,
              limit, a / b <= limit ? "" : "  OVER");
}

// What a statement spends beyond its plain read (num - read), against the
// bare loop.
void PrintAddedRatio(const RatioReporter &r, const char *label, const char *num, const char *read,
                     const char *den, double limit) {
  // With a statement at 500 ms, its read at 300 and the bare loop at 160, the added 200 ms give
  // 1.25x.
  const double a = r.Time(num) - r.Time(read);
  const double b = r.Time(den);
  // Tests the measured times and not the difference, which can fall to zero or below when the two
  // runs are close.
  if (r.Time(num) <= 0 || r.Time(read) <= 0 || b <= 0) return;
  std::printf("%-58s %6.2fx   %8.2f ms vs %8.2f ms   (target <= %.1f)%s\n", label, a / b, a, b,
              limit, a / b <= limit ? "" : "  OVER");
}

}  // namespace

// The names registered from here on are the strings main looks up for its ratios, so a benchmark
// must be renamed in both places.
BENCHMARK(BM_NormalizeNfcText)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_IcuIsNormalized)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_NormalizeNfdText)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_IcuNormalize)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_StripAccents)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_IcuStripTransliterator)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Transliterate)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_IcuLatinTransliterator)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ContainsCollated)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_IcuUsearch)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ReadLatin1Decoded)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ReadUtf8AsIs)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SqlReadLatin1Decoded)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SqlReadUtf8AsIs)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SqlCountNfd)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SqlCountNfc)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SqlNormalizeNfdText)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SqlContainsCollated)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

int main(int argc, char **argv) {
  RatioReporter reporter;
  const bool ok = RunInterleaved(argc, argv, reporter);
  // After a failed run the ratios are skipped, but the temporary files below are still removed.
  if (ok) {
    std::printf("\n%zu French lines (%d copies), CPU time of the fastest repetition:\n",
                FrenchNfc().size(), kCopies);
    PrintRatio(reporter, "normalize(NFC text) / unorm2_isNormalized", "BM_NormalizeNfcText",
               "BM_IcuIsNormalized", 1.5);
    PrintRatio(reporter, "normalize(NFD text) / unorm2_normalize", "BM_NormalizeNfdText",
               "BM_IcuNormalize", 1.3);
    PrintRatio(reporter, "strip_accents / one transliterator", "BM_StripAccents",
               "BM_IcuStripTransliterator", 1.3);
    PrintRatio(reporter, "transliterate('Any-Latin; Latin-ASCII') / one transliterator",
               "BM_Transliterate", "BM_IcuLatinTransliterator", 1.3);
    PrintRatio(reporter, "contains(line, 'ecole' COLLATE fr1) / one usearch searcher",
               "BM_ContainsCollated", "BM_IcuUsearch", 1.3);
    PrintRatio(reporter, "read Swedish ISO-8859-1 decoded / UTF-8 copy as is",
               "BM_ReadLatin1Decoded", "BM_ReadUtf8AsIs", 2.0);
    std::printf("\nThrough the shell's SQL, lines() reading a file:\n");
    PrintRatio(reporter, "SQL: lines(Swedish, encoding => 'ISO-8859-1') / UTF-8 copy",
               "BM_SqlReadLatin1Decoded", "BM_SqlReadUtf8AsIs", 2.0);
    PrintRatio(reporter, "SQL: normalize(line) over NFD lines, read included / unorm2",
               "BM_SqlNormalizeNfdText", "BM_IcuNormalize", 1.3);
    // Set beside the line above, this tells the cost of the function from that of reading the
    // file: same statement and same bare loop, less the plain count over the NFD file.
    PrintAddedRatio(reporter, "SQL: normalize(line) over NFD lines, beyond the read / unorm2",
                    "BM_SqlNormalizeNfdText", "BM_SqlCountNfd", "BM_IcuNormalize", 1.3);
    PrintRatio(reporter, "SQL: contains(line, 'ecole' COLLATE fr1), read included / usearch",
               "BM_SqlContainsCollated", "BM_IcuUsearch", 1.3);
    PrintAddedRatio(reporter, "SQL: contains(line, 'ecole' COLLATE fr1), beyond the read / usearch",
                    "BM_SqlContainsCollated", "BM_SqlCountNfc", "BM_IcuUsearch", 1.3);
  }
  // Both accessors make their files on first use, so if a filter left those benchmarks out, the
  // files are written here and removed straight away.
  if (!Swedish().latin1.empty()) {
    ::unlink(Swedish().latin1.c_str());
    ::unlink(Swedish().utf8.c_str());
  }
  ::unlink(French().nfc.c_str());
  ::unlink(French().nfd.c_str());
  // Ratios over their target do not change the exit code; only a failed run does.
  return ok ? 0 : 1;
}
