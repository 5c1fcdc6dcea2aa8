// Eight threads, each with a connection of its own that loads the module at
// the same moment as the others, run thousands of mixed calls with known
// answers: LIKE, REGEXP through one statement (so the cached expressions
// churn), locale case mapping in both text representations, and collations
// loaded and compared. The module's only shared state is the host routine
// table; under ThreadSanitizer this shows that nothing else is shared either.
#include <gtest/gtest.h>

#include <unicode/uregex.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/heap.h"
#include "sql/session.h"
#include "sql/parallel/worker_pool.h"
#include "test_support.h"

namespace tabulon::test_support {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 250;  // each round runs every row once

struct Mixed {
  const char *function;
  int nArg;
  std::vector<Value> args;
  Want want;
};

std::vector<Mixed> mixed_rows() {
  const Value null = Value::null();
  return {
      {"like", 2, {Value::text("ä%"), Value::text("ÄRGER")}, Int(1)},
      {"like", 2, {Value::text("STRASSE"), Value::text("straße")}, Int(0)},
      {"like", 2, {Value::text("%b%c_"), Value::text("aBxCd")}, Int(1)},
      {"like", 3, {Value::text("a\\%"), Value::text("a%"), Value::text("\\")}, Int(1)},
      {"like", 3, {Value::text("a\\%"), Value::text("ab"), Value::text("\\")}, Int(0)},
      {"like", 3, {Value::text("x"), Value::text("x"), Value::text("ab")},
       Error("ESCAPE expression must be a single character")},
      // Same pattern on consecutive rows: the cached expression is reused.
      {"regexp", 2, {Value::text("\\p{L}+"), Value::text("Ωμέγα")}, Int(1)},
      {"regexp", 2, {Value::text("\\p{L}+"), Value::text("Ωμέγα1")}, Int(0)},
      {"regexp", 2, {Value::text("(?i)ABC"), Value::text("abc")}, Int(1)},
      {"regexp", 2, {Value::text("a("), Value::text("a")},
       Error("ICU error: uregex_open(): U_REGEX_MISMATCHED_PAREN")},
      {"regexp", 2, {Value::text(".*b.*"), Value::text16(u"abc")}, Int(1)},
      {"upper", 1, {Value::text("straße")}, Text("STRASSE")},
      {"upper", 2, {Value::text("i"), Value::text("tr")}, Text("İ")},
      {"upper", 2, {Value::text16(u"i"), Value::text("en")}, Text("I")},
      {"upper", 1, {Value::text("ΐ")}, Text("\u0399\u0308\u0301")},
      {"lower", 2, {Value::text("I"), Value::text("tr")}, Text("ı")},
      {"lower", 1, {Value::text16(u"ÀÉÎ")}, Text("àéî")},
      {"lower", 2, {Value::text("İ"), null}, Text("i\u0307")},
      {"lower", 1, {null}, Null()},
      // Loads replace the collation of the same name, so each thread keeps
      // loading and dropping collators.
      {"icu_load_collation", 3, {Value::text("de"), Value::text("ci"), Value::text("primary")},
       Null()},
      {"icu_load_collation", 2, {Value::text("de_DE"), Value::text("cs")}, Null()},
      {"icu_load_collation", 3, {Value::text("en"), Value::text("x"), Value::text("quaternary")},
       Error("unknown collation strength \"quaternary\" - should be one of: PRIMARY SECONDARY "
             "TERTIARY DEFAULT QUARTERNARY IDENTICAL")},
  };
}

struct Comparison {
  const char *collation;
  const char *left;
  const char *right;
  int sign;
};

const Comparison kComparisons[] = {
    {"ci", "a", "A", 0}, {"ci", "ä", "A", 0}, {"ci", "ä", "b", -1},
    {"cs", "a", "A", -1}, {"cs", "a", "ä", -1}, {"cs", "ä", "b", -1}, {"cs", "b", "ä", 1},
};

struct ThreadReport {
  long calls = 0;
  long compares = 0;
  long wrong = 0;
  std::string firstWrong;
  HostStats stats;
  bool loaded = false;
};

void worker(int index, const std::vector<Mixed> &rows, std::atomic<int> &ready,
            ThreadReport &report) {
  Connection conn;
  // Odd threads prefer the UTF-16 registrations of upper and lower.
  conn.set_preferred_text_rep(index % 2 ? TextRep::Utf16 : TextRep::Utf8);

  // Everyone loads at once, so the stores of the routine table race with
  // the other threads' first callbacks.
  ready.fetch_add(1);
  while (ready.load() < kThreads) std::this_thread::yield();
  const ::testing::AssertionResult loaded = load_icu(conn);
  report.loaded = static_cast<bool>(loaded);
  if (!report.loaded) {
    report.firstWrong = loaded.message();
    return;
  }

  {
    Statement st(conn);
    st.set_top_level(true);
    std::vector<int> sites;
    for (const Mixed &row : rows) sites.push_back(st.add_call_site(row.function, row.nArg));

    auto wrong = [&](const std::string &what) {
      if (report.wrong++ == 0) report.firstWrong = what;
    };
    for (int round = 0; round < kRounds; round++) {
      // Each thread walks the rows from a different place.
      for (size_t k = 0; k < rows.size(); k++) {
        const size_t i = (k + static_cast<size_t>(index) * 5) % rows.size();
        const CallResult r = st.call(sites[i], rows[i].args);
        report.calls++;
        if (!matches(r, rows[i].want)) {
          wrong(std::string(rows[i].function) + " row " + std::to_string(i) + ": want " +
                describe(rows[i].want) + ", got " + tabulon::describe(r));
        }
      }
      for (const Comparison &c : kComparisons) {
        int result = 99;
        const bool found =
            conn.compare(c.collation, Value::text(c.left), Value::text(c.right), &result);
        report.compares++;
        if (!found || result != c.sign) {
          wrong(std::string(c.collation) + ": '" + c.left + "' vs '" + c.right + "' gave " +
                (found ? std::to_string(result) : "no collation"));
        }
      }
    }
  }
  conn.close();
  report.stats = conn.stats();
}

// ICU builds its regular-expression tables once per process, guarded by
// atomics inside the library, where ThreadSanitizer does not see them: a
// matcher's first use on two threads at once then reads like a race on
// those tables. Built here first, before any thread starts, the order is
// one ThreadSanitizer sees.
void build_icu_regex_tables() {
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression *re = uregex_openC("a", 0, nullptr, &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  uregex_close(re);
}

TEST(Threads, EightConnectionsRunMixedCallsConcurrently) {
  build_icu_regex_tables();
  const std::vector<Mixed> rows = mixed_rows();
  std::vector<ThreadReport> reports(kThreads);
  std::atomic<int> ready{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back(worker, t, std::cref(rows), std::ref(ready), std::ref(reports[t]));
    }
    for (std::thread &th : threads) th.join();
  }

  long calls = 0, compares = 0;
  for (int t = 0; t < kThreads; t++) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const ThreadReport &r = reports[t];
    ASSERT_TRUE(r.loaded) << r.firstWrong;
    EXPECT_EQ(r.wrong, 0) << "first wrong answer: " << r.firstWrong;
    expect_all_destroyed(r.stats);
    calls += r.calls;
    compares += r.compares;
  }
  EXPECT_EQ(heap_outstanding_blocks(), 0);

  std::cout << "threads: " << kThreads << " threads, " << calls << " calls and " << compares
            << " collation compares in all\n";
  ::testing::Test::RecordProperty("threads", kThreads);
  ::testing::Test::RecordProperty("calls", static_cast<int>(calls));
  ::testing::Test::RecordProperty("compares", static_cast<int>(compares));
}


// The shell's statements on a pool of four worker connections against the
// same statements on one thread: rows, their order and the errors are the
// same, over a file long enough for many chunks on every worker.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/tabulon-pool-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = path;
    const char *words[] = {"Müller", "MULLER", "muller", "Mueller", "Straße", "STRASSE",
                           "Äpfel", "Apfel", "apfel", "Ofen", "Öl", "zebra", "Zucker"};
    std::ofstream out(path_, std::ios::binary);
    for (int i = 0; i < 3000; i++) out << words[(i * 7) % 13] << (i % 5 == 0 ? std::to_string(i) : "") << "\n";
    out.close();
    ASSERT_TRUE(load_icu(single_));
    ASSERT_TRUE(load_icu(pooled_));
  }
  void TearDown() override {
    std::remove(path_.c_str());
    single_.close();
    pooled_.close();
    EXPECT_EQ(heap_outstanding_blocks(), 0);
  }

  static std::string capture(sql::Session &session, const std::string &script) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    session.run_script(script, sql::FormatOptions(), out, out);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
  }

  // The script on the pool, at chunk sizes from a row (every row on a
  // block's or chunk's edge) to the default, gives what it gives on one
  // thread.
  void expect_one_thread_output_at_chunk_sizes(const std::string &script) {
    sql::Session single(single_, nullptr);
    const std::string want = capture(single, script);
    for (size_t rows : {1, 2, 3, 8192}) {
      SCOPED_TRACE("chunks of " + std::to_string(rows) + " rows");
      sql::Session pooled(pooled_, nullptr);
      std::string error;
      ASSERT_TRUE(pooled.use_threads(4, TABULON3_ICU_BUILD_MODULE, &error)) << error;
      pooled.set_chunk_rows(rows);
      EXPECT_EQ(capture(pooled, script), want);
    }
  }

  std::string path_;
  Connection single_;
  Connection pooled_;
};

TEST_F(PoolTest, StatementsGiveWhatOneThreadGives) {
  const std::string f = "lines('" + path_ + "')";
  const std::string scripts[] = {
      "SELECT line, upper(line), length(line) FROM " + f + " WHERE line REGEXP '^[A-Za-z]+[0-9]*$'",
      "SELECT lower(line, 'de') FROM " + f + " WHERE line LIKE '%ll%' LIMIT 7 OFFSET 3",
      "SELECT icu_load_collation('de_DE', 'de'); SELECT icu_load_collation('de', 'p', 'PRIMARY');"
      "SELECT line FROM " + f + " ORDER BY line COLLATE de;"
      "SELECT line, length(line) FROM " + f + " ORDER BY line COLLATE p DESC, 2 LIMIT 40",
      // A pattern that does not compile on one row: the rows before it, then its error.
      "SELECT line FROM " + f + " WHERE regexp(CASE WHEN line = 'Öl1450' THEN 'a(' ELSE 'e' END, line)",
      "SELECT line, count(*) FROM " + f + " GROUP BY line COLLATE p",
      // Grouped on the workers by sort key: captures, two keys, and an error
      // on one row, which is the statement's as on one thread.
      "SELECT upper(line), count(*), count(nullif(line, 'Öl')), min(line), max(line) FROM " + f +
          " GROUP BY line COLLATE p, length(line) > 4",
      "SELECT line, count(*) FROM " + f + " WHERE 1 / (line <> 'Öl1450') GROUP BY line COLLATE p",
      // Groups sorted on the workers: a LIMIT that stops the merge early, and
      // a record failing while the first runs sort.
      "SELECT line, count(*) FROM " + f + " GROUP BY line COLLATE p ORDER BY count(*) DESC, line COLLATE de LIMIT 5",
      "SELECT DISTINCT line COLLATE p FROM " + f + " ORDER BY 1 DESC LIMIT 3 OFFSET 2",
      "SELECT line, 10 / (count(*) - 1) FROM " + f + " GROUP BY line ORDER BY 1",
      // Rule-based transliteration stays on one thread; lock-free IDs, and
      // the IDs known only per row, do not.
      "SELECT transliterate(line, 'de-ASCII') FROM " + f + " ORDER BY 1 DESC LIMIT 20",
      "SELECT transliterate(line, 'NFD; [:Nonspacing Mark:] Remove; NFC'), count(*) FROM " + f + " GROUP BY 1",
      "SELECT transliterate(line, CASE WHEN length(line) > 5 THEN 'Latin-ASCII' ELSE 'Any-Upper' END) FROM " + f,
  };
  sql::Session single(single_, nullptr);
  sql::Session pooled(pooled_, nullptr);
  std::string error;
  ASSERT_TRUE(pooled.use_threads(4, TABULON3_ICU_BUILD_MODULE, &error)) << error;
  pooled.set_chunk_rows(64);
  pooled.set_sort_run_rows(128);  // runs sorted while the source is read, many slices merged
  for (const std::string &script : scripts) {
    SCOPED_TRACE(script);
    const std::string want = capture(single, script);
    EXPECT_EQ(capture(pooled, script), want);
  }
}

// A file's lines reach the workers in blocks that the reader cuts at a line
// end and the workers split: at every chunk size (1 row: blocks of a few
// bytes, so every line end falls on a block edge and most lines are longer
// than a block) each fixture gives what one thread gives, a failing row
// named by its line included.
TEST_F(PoolTest, LinesCutIntoBlocksGiveWhatOneThreadGives) {
  std::string longLine(100000, 'x');
  longLine[777] = 'y';
  std::string utf16 = "\xFF\xFE";  // "a\r\nboom\r\nc" in UTF-16LE, after its mark
  for (char ch : std::string("a\r\nboom\r\nc")) utf16 += std::string{ch, '\0'};
  const struct {
    const char *name;
    std::string bytes;
    const char *options;
  } fixtures[] = {
      {"crlf kept as bytes", "a\r\nbb\r\nboom\r\ncccc\r\n\r\nd\r\n", ""},
      {"crlf ends lines", "a\r\nbb\r\nboom\r\ncccc\r\n\r\nd\r\n", ", newline => 'any'"},
      {"lone crs and a cr at the very end", "a\rbb\r\rboom\n\r\ncc\r", ", newline => 'any'"},
      {"no final line end", "one\ntwo\nboom\nlast", ""},
      {"empty file", "", ""},
      {"only line ends", "\n\n\n", ""},
      {"a line longer than a block", "s\n" + longLine + "\nboom\n" + longLine + "y", ""},
      {"a byte-order mark", "\xEF\xBB\xBF" "first\nboom\nthird\n", ""},
      {"UTF-16LE with its mark", utf16, ", newline => 'any'"},
      {"latin-1", "\xE4pfel\nboom\n\xD6l\n", ", encoding => 'latin1'"},
      {"an invalid byte after some lines", "ok\nboom\nthen\n\xFF" "bad\nnever\n", ", invalid => 'error'"},
  };
  for (const auto &f : fixtures) {
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << f.bytes;
    }
    const std::string from = " FROM lines('" + path_ + "'" + f.options + ")";
    const std::string script =
        "SELECT '[' || line || ']', length(line), octet_length(line)" + from + ";"
        "SELECT line" + from + " WHERE length(line) < 5 LIMIT 2 OFFSET 1;"
        "SELECT CASE WHEN line = 'boom' THEN 9223372036854775807 + length(line) END" + from + ";"
        "SELECT count(*)" + from + " WHERE line <> 'boom'";
    SCOPED_TRACE(f.name);
    expect_one_thread_output_at_chunk_sizes(script);
  }
}

// A CSV file's records on the pool (cut into blocks that the workers parse):
// at every chunk size a fixture gives what one thread gives, its bad
// record's error included.
TEST_F(PoolTest, CsvRecordsGatheredIntoChunksGiveWhatOneThreadGives) {
  std::string many = "a,b,c\n";
  for (int i = 0; i < 500; i++) many += (i % 7 == 0 ? "\"Wort\n" : "\"wort") + std::to_string(i % 40) + "\"," + std::to_string(i) + ",unused\n";
  const struct {
    const char *name;
    std::string bytes;
  } fixtures[] = {
      {"quoted line ends, an open quote at the end", "a,b,c\n\"x\ny\",1,u\nz,2,u\n\"q\"\"r\",3,u\nw,4,u\n\"open,5\n"},
      {"a record of too many fields", "a,b,c\nx,1,u\ny\nz,2,3,4\nnever,5,u\n"},
      {"many records", many},
  };
  const std::string from = " FROM csv('" + path_ + "')";
  const std::string script = "SELECT icu_load_collation('de', 'p', 'PRIMARY');"
                             "SELECT a, b" + from + " WHERE b <> '3';"
                             "SELECT count(*), max(a)" + from + ";"
                             "SELECT a, count(*)" + from + " GROUP BY a COLLATE p;"
                             "SELECT a, 10 / (b <> '300')" + from + ";";
  for (const auto &f : fixtures) {
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << f.bytes;
    }
    SCOPED_TRACE(f.name);
    expect_one_thread_output_at_chunk_sizes(script);
  }
}

// Enough spellings that the groups are sorted on the workers: upper and
// lower case of each word, one group under PRIMARY strength.
// A file's records reach the workers in blocks that the reader cuts at a
// record start and the workers parse: at every chunk size (1 row: blocks of
// a few dozen bytes, cut inside quoted fields, between a closing quote and
// its CRLF, on doubled quotes) each fixture gives what one thread gives,
// the first bad record's error and its line included.
TEST_F(PoolTest, CsvRecordsCutIntoBlocksGiveWhatOneThreadGives) {
  std::string quoted = "\xEF\xBB\xBF" "a,b,c\r\n";
  for (int i = 0; i < 300; i++) {
    quoted += (i % 3 == 0 ? "\"W,\r\n\"\"ort" : i % 3 == 1 ? "\"\"" : "5\" w") + std::to_string(i % 9) +
              (i % 3 == 0 ? "\"" : "") + "," + std::to_string(i) + (i % 11 == 0 ? "\r\n\n" : ",\"\"\"x\"\n");
  }
  const struct {
    const char *name;
    std::string bytes;
    const char *function;
  } fixtures[] = {
      {"quoted separators, line ends and quotes, a mark, blank lines", quoted, "csv"},
      {"text after a closing quote late in the file", quoted + "\"x\"y,1,2\n" + quoted, "csv"},
      {"a closing quote, CR and no LF", quoted + "\"x\"\r,1,2\n", "csv"},
      {"an open quote at the end", quoted + "\"x,1,2\n" + quoted, "csv"},
      {"too many fields after a quoted line end", quoted + "\"x\ny\",1,2,3\n" + quoted, "csv"},
      {"tsv keeps quotes", "a\tb\tc\n\"x\t1\n\ty\"\t\n\r\n\"q\t2\t3\n", "tsv"},
  };
  const std::string script = "SELECT icu_load_collation('de', 'p', 'PRIMARY');"
                             "SELECT a, b, c FROM $ WHERE b <> '3';"
                             "SELECT count(*), max(a), min(c) FROM $;"
                             "SELECT a, count(*), max(b) FROM $ GROUP BY a COLLATE p;"
                             "SELECT a, c FROM $ ORDER BY c, b LIMIT 20;"
                             "SELECT a, 10 / (b <> '290') FROM $;";
  for (const auto &f : fixtures) {
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << f.bytes;
    }
    std::string s = script;
    const std::string from = std::string(f.function) + "('" + path_ + "')";
    for (size_t at; (at = s.find('$')) != std::string::npos;) s.replace(at, 1, from);
    SCOPED_TRACE(f.name);
    expect_one_thread_output_at_chunk_sizes(s);
  }
}

TEST_F(PoolTest, ManyGroupsUnderACollation) {
  {
    std::ofstream out(path_, std::ios::binary);
    for (int i = 0; i < 12000; i++) out << "Wört" << (i * 7919) % 12000 << "\nwÖRT" << i << "\nwort" << i % 50 << "\n";
  }
  const std::string script =
      "SELECT icu_load_collation('de', 'p', 'PRIMARY');"
      "SELECT line, count(*), min(line), max(line) FROM lines('" + path_ + "') GROUP BY line COLLATE p";
  sql::Session single(single_, nullptr);
  sql::Session pooled(pooled_, nullptr);
  std::string error;
  ASSERT_TRUE(pooled.use_threads(4, TABULON3_ICU_BUILD_MODULE, &error)) << error;
  const std::string want = capture(single, script);
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 12001);
  EXPECT_EQ(capture(pooled, script), want);
}

// Where few keys repeat, a chunk's rows are folded one by one in the
// partitions, which evaluate the captures of a new key and the aggregates'
// arguments there: their errors are still the first failing row's, in input
// order, and a capture's only when its row is its group's first.
TEST_F(PoolTest, RowsFoldedInThePartitionsFailAsOnOneThread) {
  {
    std::ofstream out(path_, std::ios::binary);
    for (int i = 0; i < 20000; i++) out << (i % 3 == 0 ? "Wort" : "wort") << i / 3 << "\n";
  }
  const std::string f = " FROM lines('" + path_ + "') GROUP BY line COLLATE p";
  const std::string scripts[] = {
      "SELECT line, count(*), max(line)" + f,
      // An aggregate's argument fails on one row.
      "SELECT line, max(1 / (line <> 'wort4000'))" + f,
      // A capture fails on a group's first row, or only on a later row of its group.
      "SELECT line, 1 / (line <> 'Wort4000'), count(*)" + f,
      "SELECT line, 1 / (line <> 'wort4000'), count(*)" + f,
      // Both, the capture's row first and then the argument's, and the other way round.
      "SELECT line, 1 / (line <> 'Wort2000'), max(1 / (line <> 'wort5000'))" + f,
      "SELECT line, 1 / (line <> 'Wort5000'), max(1 / (line <> 'wort2000'))" + f,
      // A key that fails after both.
      "SELECT 1 / (line <> 'wort6000'), 1 / (line <> 'Wort5000'), max(1 / (line <> 'wort5500'))" + f +
          ", 1 / (line <> 'wort6000')",
      // Sums fold in input order, their inputs made on the chunks' workers:
      // with no key (one partition), and by bytes with a capture that fails
      // before an input does, and a WHERE that fails after one.
      "SELECT sum(length(upper(line))), avg(length(line)), max(line) FROM lines('" + path_ + "')",
      "SELECT sum(1 / (line <> 'wort4000')), count(*) FROM lines('" + path_ + "')",
      "SELECT line, sum(1 / (line <> 'wort4000')), 1 / (line <> 'Wort2000') FROM lines('" + path_ +
          "') GROUP BY line",
      "SELECT sum(1 / (line <> 'wort3000')) FROM lines('" + path_ + "') WHERE 1 / (line <> 'wort5000')",
  };
  sql::Session single(single_, nullptr);
  const std::string setup = "SELECT icu_load_collation('de', 'p', 'PRIMARY');";
  for (size_t rows : {1, 64, 8192}) {
    sql::Session pooled(pooled_, nullptr);
    std::string error;
    ASSERT_TRUE(pooled.use_threads(4, TABULON3_ICU_BUILD_MODULE, &error)) << error;
    pooled.set_chunk_rows(rows);
    for (const std::string &script : scripts) {
      SCOPED_TRACE(script + " in chunks of " + std::to_string(rows) + " rows");
      const std::string want = capture(single, setup + script);
      EXPECT_EQ(capture(pooled, setup + script), want);
    }
  }
}

// DISTINCT aggregates over a small file, with their answers, on one thread
// and on the pool: NULLs skipped, integers apart from texts, 'a' = 'A' under
// PRIMARY strength, group_concat in first-seen order with the first row's
// text, a sum that overflows only when a repeated value is not skipped, and
// no rows. Then over the long fixture, at chunk sizes down to one row, as on
// one thread, its failing row included.
TEST_F(PoolTest, DistinctAggregates) {
  {
    std::ofstream out(path_, std::ios::binary);
    out << "b\na\nA\nb\n\n10\nB\n010\na\n3\n10\n";
  }
  const std::string f = " FROM lines('" + path_ + "')";
  const std::string setup = "SELECT icu_load_collation('de', 'p', 'PRIMARY');";
  const struct {
    std::string sql;
    std::string want;
  } cases[] = {
      {"SELECT count(DISTINCT line), count(DISTINCT nullif(line, '')), count(DISTINCT line COLLATE p)" + f,
       "8|7|6\n"},
      {"SELECT count(DISTINCT CAST(line AS INTEGER)), sum(DISTINCT CAST(line AS INTEGER)), sum(DISTINCT line)" + f +
           " WHERE line REGEXP '^[0-9]+$'",
       "2|13|23\n"},
      {"SELECT group_concat(DISTINCT line), group_concat(DISTINCT line COLLATE p, '-')" + f,
       "b,a,A,,10,B,010,3|b-a--10-010-3\n"},
      {"SELECT min(DISTINCT line COLLATE p), max(DISTINCT line COLLATE p), count(DISTINCT length(line))" + f,
       "|b|4\n"},
      {"SELECT length(line), count(DISTINCT line COLLATE p), group_concat(DISTINCT line), count(DISTINCT line)" + f +
           " GROUP BY 1",
       "1|3|b,a,A,B,3|5\n0|1||1\n2|1|10|1\n3|1|010|1\n"},
      {"SELECT line, count(DISTINCT line), count(*)" + f + " GROUP BY line COLLATE p",
       "b|2|3\na|2|3\n|1|1\n10|1|2\n010|1|1\n3|1|1\n"},
      {"SELECT sum(DISTINCT CASE WHEN line = 'a' THEN 9223372036854775807 WHEN line = '3' THEN 1 END)" + f,
       "Error: integer overflow in sum() (line 10 of '" + path_ + "')\n"},
      {"SELECT count(DISTINCT line), sum(DISTINCT line), group_concat(DISTINCT line), count(DISTINCT line COLLATE p)" +
           f + " WHERE 0",
       "0|||0\n"},
      {"SELECT line, count(DISTINCT line)" + f + " WHERE 0 GROUP BY line", ""},
  };
  sql::Session single(single_, nullptr);
  sql::Session pooled(pooled_, nullptr);
  std::string error;
  ASSERT_TRUE(pooled.use_threads(4, TABULON3_ICU_BUILD_MODULE, &error)) << error;
  pooled.set_chunk_rows(2);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(capture(single, setup + c.sql), "\n" + c.want);
    EXPECT_EQ(capture(pooled, setup + c.sql), "\n" + c.want);
  }

  SetUp();  // the long fixture again
  const std::string g = " FROM lines('" + path_ + "')";
  expect_one_thread_output_at_chunk_sizes(
      setup + "SELECT count(DISTINCT line), count(DISTINCT line COLLATE p), min(line), count(*)" + g + ";" +
      "SELECT count(DISTINCT length(line)), count(DISTINCT nullif(line, 'Öl'))" + g + " WHERE line LIKE '%e%';" +
      "SELECT line, count(DISTINCT line), count(DISTINCT length(line)), count(*)" + g + " GROUP BY line COLLATE p;" +
      "SELECT substr(line, 1, 2), group_concat(DISTINCT line COLLATE p), sum(DISTINCT length(line))" + g +
      " GROUP BY 1;" +
      "SELECT count(DISTINCT 1 / (line <> 'Öl1450'))" + g + ";" +
      "SELECT count(DISTINCT line), max(1 / (line <> 'Öl1450'))" + g + ";" +
      // The first row's capture fails before its argument does.
      "SELECT 1 / (line <> 'Müller0'), count(DISTINCT regexp(CASE WHEN line = 'Müller0' THEN 'a(' END, line))" +
      g + ";" +
      "SELECT 1 / (line <> 'Müller0'), count(DISTINCT regexp(CASE WHEN line = 'Öl1450' THEN 'a(' END, line))" +
      g + ";" +
      "SELECT line, count(DISTINCT 1 / (line <> 'Öl1450'))" + g + " GROUP BY line;");
}

// Sums on the pool fold each group's rows in input order where the group
// lives, so they overflow at the row one thread names, also where a running
// sum passes the integer range and comes back, and a later group's error
// does not win over an earlier row's.
TEST_F(PoolTest, SumsOverflowWhereOneThreadDoes) {
  {
    std::ofstream out(path_, std::ios::binary);
    const char *lines[] = {"a,5", "b,9223372036854775800", "a,7", "b,10", "b,-20", "c,x", "a,-3", "c,1"};
    for (int i = 0; i < 400; ++i) out << "k" << i % 7 << "," << i << "\n";
    for (const char *l : lines) out << l << "\n";
  }
  const std::string f = " FROM csv('" + path_ + "', header => false)";
  const std::string g = " FROM csv('" + path_ + "', header => false) WHERE c1 <> 'b'";
  expect_one_thread_output_at_chunk_sizes(
      "SELECT c1, sum(c2), count(*), min(c2)" + f + " GROUP BY c1;"
      "SELECT c1, sum(c2)" + g + " GROUP BY c1 ORDER BY 2 DESC;"
      "SELECT sum(c2), max(c1)" + g + " AND c1 <> 'c';"
      "SELECT sum(c2)" + f + ";"
      "SELECT c1, sum(length(c2))" + f + " GROUP BY c1 HAVING sum(c2 * 0) = 0;");
}

// Memory running out on one worker fails the statement as it would on one
// thread: a scan prints the rows before the failing one, then the error;
// grouping (where a capture calls the module on a group's first row, in a
// chunk or in a partition) prints only the error. The next statement runs
// whole.
TEST_F(PoolTest, OutOfMemoryOnOneWorker) {
  const std::string f = " FROM lines('" + path_ + "')";
  const struct {
    std::string script;
    int failResize;  // which of the worker's resizes fails
    bool rowsBefore;
  } cases[] = {
      {"SELECT upper(line)" + f, 5, true},
      {"SELECT upper(line), count(*)" + f + " GROUP BY line COLLATE p", 3, false},
  };
  sql::Session pooled(pooled_, nullptr);
  std::string error;
  ASSERT_TRUE(pooled.use_threads(4, TABULON3_ICU_BUILD_MODULE, &error)) << error;
  pooled.set_chunk_rows(16);
  ASSERT_EQ(capture(pooled, "SELECT icu_load_collation('de', 'p', 'PRIMARY')"), "\n");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    const std::string whole = capture(pooled, c.script);
    ASSERT_EQ(whole.find("Error"), std::string::npos) << whole;
    // Which chunks a worker takes is up to timing: try until the fault hits.
    bool hit = false;
    for (int attempt = 0; attempt < 20 && !hit; attempt++) {
      const int n = c.failResize;
      pooled.pool()->run_on(1, [n] { heap_fail_nth_resize(n); });
      const std::string text = capture(pooled, c.script);
      pooled.pool()->run_on(1, [] { heap_fail_nth_resize(0); });
      const size_t at = text.find("Error: out of memory");
      if (at == std::string::npos) {
        EXPECT_EQ(text, whole);
        continue;
      }
      hit = true;
      if (!c.rowsBefore) {
        EXPECT_EQ(at, 0u) << text;
      }
      EXPECT_EQ(whole.compare(0, at, text, 0, at), 0) << "the rows before the failure are not the first rows";
      EXPECT_EQ(text.find('\n', at), text.size() - 1) << text.substr(at);
    }
    EXPECT_TRUE(hit);
    EXPECT_EQ(capture(pooled, c.script), whole);
  }
}

// LIMIT 0 evaluates no row, whatever the path and the thread count: a row
// that would fail (n is no number on the last record) is never reached. Errors
// of binding and parsing are still reported.
TEST_F(PoolTest, LimitZeroEvaluatesNoRow) {
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << "k,n\na,1\nb,x\n";
  }
  const std::string f = " FROM csv('" + path_ + "')";
  const std::string setup = "SELECT icu_load_collation('de', 'p', 'PRIMARY');";
  const struct {
    std::string script;
    std::string want;
  } cases[] = {
      {"SELECT n * 2" + f + " LIMIT 0", ""},
      {"SELECT n * 2" + f + " WHERE n * 2 > 0 LIMIT 0 OFFSET 1", ""},
      {"SELECT max(n * 2)" + f + " LIMIT 0", ""},
      {"SELECT count(*)" + f + " WHERE n * 2 > 0 LIMIT 0", ""},
      {"SELECT k, max(n * 2)" + f + " GROUP BY k LIMIT 0", ""},
      {"SELECT k, max(n * 2)" + f + " GROUP BY k COLLATE p LIMIT 0", ""},
      {"SELECT k, count(*)" + f + " GROUP BY n * 2 HAVING count(*) > 0 LIMIT 0", ""},
      {"SELECT n * 2" + f + " ORDER BY 1 LIMIT 0", ""},
      {"SELECT k" + f + " ORDER BY n * 2 LIMIT 0 OFFSET 5", ""},
      {"SELECT k, max(n * 2)" + f + " GROUP BY k ORDER BY 2 LIMIT 0", ""},
      {"SELECT DISTINCT n * 2" + f + " LIMIT 0", ""},
      {"SELECT DISTINCT n * 2" + f + " ORDER BY 1 LIMIT 0 OFFSET 1", ""},
      {"SELECT 1 / 0 ORDER BY 1 LIMIT 0", ""},
      {"SELECT max(1 / 0) LIMIT 0", ""},
      // A LIMIT other than 0 still reaches the bad row.
      {"SELECT n * 2" + f + " ORDER BY 1 LIMIT 1",
       "Error: '*': 'x' is not a number (line 3 of '" + path_ + "')\n"},
      {"SELECT nope" + f + " LIMIT 0", "Error: no such column: nope\n"},
      {"SELECT nope(k)" + f + " ORDER BY 1 LIMIT 0", "Error: no such function: nope\n"},
      {"SELECT 1 LIMIT 'x'", "Error: near \"'x'\" at line 1, column " + std::to_string(setup.size() + 16) +
                                 ": expected an integer after LIMIT\n"},
  };
  for (size_t threads : {1, 2, 4}) {
    sql::Session session(pooled_, nullptr);
    std::string error;
    ASSERT_TRUE(session.use_threads(threads, TABULON3_ICU_BUILD_MODULE, &error)) << error;
    session.set_chunk_rows(1);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.script + " on " + std::to_string(threads) + " threads");
      EXPECT_EQ(capture(session, setup + c.script), "\n" + c.want);
    }
  }
}

// min and max of texts whose best keeps changing, longer and shorter, in
// groups whose rows interleave, each best held where its group keeps it (a
// view of the group's key, or a copy that the next best may overwrite):
// against answers made here, on every grouping path and thread count.
TEST_F(PoolTest, MinAndMaxOfTextsThatKeepChanging) {
  struct Group {
    std::string key;  // its first row's
    int rows = 0;
    std::string min, max;
    size_t minLength = 0, maxLength = 0;
  };
  std::vector<Group> byBytes, byLetter;
  auto take = [](std::vector<Group> &groups, size_t g, const std::string &key, const std::string &line) {
    if (groups.size() <= g) groups.resize(g + 1);
    Group &group = groups[g];
    if (group.rows++ == 0) {
      group.key = key;
      group.min = group.max = line;
      group.minLength = group.maxLength = line.size();
      return;
    }
    group.min = std::min(group.min, line);
    group.max = std::max(group.max, line);
    group.minLength = std::min(group.minLength, line.size());
    group.maxLength = std::max(group.maxLength, line.size());
  };
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    unsigned state = 7;
    auto next = [&state](unsigned n) {
      state = state * 1103515245u + 12345u;
      return (state >> 16) % n;
    };
    // Group numbers in order of their first row, under bytes and letters.
    std::vector<int> byteGroup(256, -1), letterGroup(26, -1);
    for (int i = 0; i < 4000; i++) {
      const unsigned letter = next(6);
      const char first = static_cast<char>((next(2) ? 'a' : 'A') + letter);
      std::string line(1, first);
      // Lengths from 1 to 60, so that a best text's room grows and shrinks.
      const unsigned length = 1 + (next(4) == 0 ? next(60) : next(8));
      for (unsigned k = 1; k < length; k++) line += static_cast<char>('a' + next(26));
      out << line << "\n";
      const auto b = static_cast<unsigned char>(first);
      if (byteGroup[b] < 0) byteGroup[b] = static_cast<int>(std::count_if(byteGroup.begin(), byteGroup.end(), [](int g) { return g >= 0; }));
      if (letterGroup[letter] < 0) letterGroup[letter] = static_cast<int>(std::count_if(letterGroup.begin(), letterGroup.end(), [](int g) { return g >= 0; }));
      take(byBytes, static_cast<size_t>(byteGroup[b]), std::string(1, first), line);
      take(byLetter, static_cast<size_t>(letterGroup[letter]), std::string(1, first), line);
    }
  }
  auto expected = [](const std::vector<Group> &groups) {
    std::string out;
    for (const Group &g : groups) {
      out += g.key + "|" + std::to_string(g.rows) + "|" + g.min + "|" + g.max + "|" + std::to_string(g.minLength) +
             "|" + std::to_string(g.maxLength) + "\n";
    }
    return out;
  };
  const std::string f = " FROM lines('" + path_ + "')";
  const std::string columns = ", count(*), min(line), max(line), min(length(line)), max(length(line))";
  // A HAVING that may load a collation keeps the catalog out: exact keys
  // merged after the rows, or (with a capture) an ordered index.
  const std::string loads = " HAVING coalesce(icu_load_collation('de', 'p9', 'PRIMARY'), 1)";
  const struct {
    std::string sql;
    std::string want;
  } cases[] = {
      {"SELECT substr(line, 1, 1)" + columns + f + " GROUP BY 1", expected(byBytes)},
      {"SELECT substr(line, 1, 1) COLLATE p" + columns + f + " GROUP BY 1", expected(byLetter)},
      {"SELECT substr(line, 1, 1) COLLATE p" + columns + f + " GROUP BY 1" + loads, expected(byLetter)},
      {"SELECT substr(line, 1, 1) COLLATE p" + columns + ", substr(line, 1, 0)" + f + " GROUP BY 1" + loads,
       [&] {
         std::string want = expected(byLetter);
         for (size_t at = want.find('\n'); at != std::string::npos; at = want.find('\n', at + 2)) want.insert(at, "|");
         return want;
       }()},
  };
  for (size_t threads : {1, 4}) {
    sql::Session session(pooled_, nullptr);
    std::string error;
    if (threads > 1) {
      ASSERT_TRUE(session.use_threads(threads, TABULON3_ICU_BUILD_MODULE, &error)) << error;
      session.set_chunk_rows(100);
    }
    ASSERT_EQ(capture(session, "SELECT icu_load_collation('de', 'p', 'PRIMARY')"), "\n");
    for (const auto &c : cases) {
      SCOPED_TRACE(c.sql + " at " + std::to_string(threads) + " threads");
      EXPECT_EQ(capture(session, c.sql), c.want);
    }
  }
}

}  // namespace
}  // namespace tabulon::test_support
