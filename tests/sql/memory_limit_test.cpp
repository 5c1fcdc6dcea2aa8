// Statements under a memory limit: what passes it spills to temporary files
// and the answers stay those of the run without a limit, on one thread and
// on the pool; the files are private and gone at the end, and a directory
// that cannot be written or a limit that cannot hold a row is a clear error.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "sql/plan/physical_plan.h"
#include "sql/plan/plan.h"
#include "sql/session.h"
#include "no_rows_source.h"
#include "test_support.h"

namespace tabulon::sql {
namespace {

// Names in a directory, . and .. aside.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

class MemoryLimit : public test_support::IcuTest<> {
 protected:
  void SetUp() override {
    IcuTest::SetUp();
    char dir[] = "/tmp/memory_limit_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    spill_ = dir_ + "/spill";
    ASSERT_EQ(mkdir(spill_.c_str(), 0700), 0);
    // Words with repeats, spellings equal under a PRIMARY collation, and
    // invalid bytes, so that ties and collations cross the runs.
    words_ = dir_ + "/words.txt";
    std::ofstream out(words_, std::ios::binary);
    const char *pieces[] = {"a", "A", "ä", "Ä", "b", "ss", "ß", "o", "ö", "Ö", "e", "é", "z", ""};
    unsigned state = 2027;
    for (int i = 0; i < 3000; ++i) {
      for (int k = 0; k < 4; ++k) {
        state = state * 1103515245u + 12345u;
        out << pieces[(state >> 16) % 14];
      }
      out << (i % 7 == 0 ? "\xFF" : "") << "\n";
    }
  }
  void TearDown() override {
    EXPECT_TRUE(entries(spill_).empty()) << "a temporary file was left behind";
    std::remove(words_.c_str());
    rmdir(spill_.c_str());
    rmdir(dir_.c_str());
    sessions_.clear();
    pooledConns_.clear();
    IcuTest::TearDown();
  }

  // A session with the limit (0: none), on one thread or on four workers
  // taking chunks of a few rows.
  Session &session(size_t limit, size_t threads) {
    sessions_.push_back(std::make_unique<Session>(conn_, nullptr));
    Session &s = *sessions_.back();
    MemorySettings memory;
    if (limit != 0) memory.limit = limit;
    memory.temp_directory = spill_;
    s.set_memory(memory);
    if (threads > 1) {
      std::string error;
      EXPECT_TRUE(s.use_threads(threads, TABULON3_ICU_BUILD_MODULE, &error)) << error;
      s.set_chunk_rows(4);
      s.set_sort_run_rows(64);
    }
    return s;
  }

  static std::string capture(Session &session, const std::string &sql, int *failed) {
    char *outBuf = nullptr, *errBuf = nullptr;
    size_t outLen = 0, errLen = 0;
    FILE *out = open_memstream(&outBuf, &outLen);
    FILE *err = open_memstream(&errBuf, &errLen);
    *failed = session.run_script(sql, FormatOptions(), out, err);
    std::fclose(out);
    std::fclose(err);
    std::string text = std::string(outBuf, outLen) + std::string(errBuf, errLen);
    std::free(outBuf);
    std::free(errBuf);
    return text;
  }

  // statement (its FROM_ the words) after setup gives under limits of a few
  // KiB (a spill every few dozen rows, many runs merged in steps) and more,
  // on one thread and on the pool, what it gives without a limit.
  void expect_as_without_a_limit(const std::string &setup, std::string statement) {
    statement.replace(statement.find(" FROM_"), 6, " FROM lines('" + words_ + "')");
    SCOPED_TRACE(statement);
    int failed = 0;
    const std::string want = capture(session(0, 1), setup + statement, &failed);
    ASSERT_EQ(failed, 0) << want;
    for (size_t limit : {3000, 20000, 200000}) {
      for (size_t threads : {1, 4}) {
        EXPECT_EQ(capture(session(limit, threads), setup + statement, &failed), want)
            << limit << " bytes, " << threads << " threads";
        EXPECT_EQ(failed, 0);
      }
    }
  }

  std::string dir_, spill_, words_;
  std::vector<std::unique_ptr<Connection>> pooledConns_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

TEST_F(MemoryLimit, OrderBySpillsAndKeepsTheOrder) {
  const std::string setup =
      "SELECT icu_load_collation('de_DE', 'de'); SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY');";
  const char *statements[] = {
      "SELECT line, length(line) FROM_ ORDER BY line",
      "SELECT line FROM_ ORDER BY line COLLATE de",
      "SELECT line, length(line) FROM_ ORDER BY line COLLATE de1 DESC",
      "SELECT length(line), line FROM_ ORDER BY length(line), line COLLATE de1",
      "SELECT line FROM_ ORDER BY line COLLATE de1 LIMIT 7 OFFSET 100",
      "SELECT line FROM_ ORDER BY line DESC LIMIT 3",
      "SELECT DISTINCT line FROM_ ORDER BY line COLLATE de",
      "SELECT line, count(*) FROM_ GROUP BY line ORDER BY 2 DESC, line",
      "SELECT upper(line) AS u FROM_ WHERE line LIKE '%ss%' ORDER BY u COLLATE de1, line",
  };
  for (const char *statement : statements) expect_as_without_a_limit(setup, statement);
}

// GROUP BY on every path under limits that freeze a few groups and spill
// the rest: the groups, their first rows' keys and captures, and every
// aggregate as without a limit.
TEST_F(MemoryLimit, GroupBySpillsAndKeepsTheGroups) {
  const std::string setup =
      "SELECT icu_load_collation('de_DE', 'de'); SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY');";
  // A call that may load a collation keeps the catalog out: the collation
  // is compared through its callback (exact keys merged afterwards, or
  // with captures an ordered index).
  const std::string loads = " HAVING coalesce(icu_load_collation('de_DE', 'de9', 'PRIMARY'), 1)";
  const std::string statements[] = {
      "SELECT line, count(*) FROM_ GROUP BY line",
      "SELECT line, count(*), min(line), max(line) FROM_ GROUP BY line COLLATE de1",
      "SELECT length(line), substr(line, 1, 1) COLLATE de1, count(*), sum(length(line)) FROM_ GROUP BY 1, 2",
      "SELECT substr(line, 1, 2) COLLATE de1, group_concat(line, '/'), count(DISTINCT line), "
      "min(line COLLATE de), max(upper(line)) FROM_ GROUP BY 1",
      "SELECT line COLLATE de1, count(*) FROM_ GROUP BY 1 HAVING count(*) > 1 ORDER BY 2 DESC, 1",
      "SELECT upper(line) COLLATE de1, line, length(line), count(*) FROM_ GROUP BY 1",
      "SELECT line COLLATE de1, count(*), min(line), max(line), sum(length(line)) FROM_ GROUP BY 1" + loads,
      "SELECT substr(line, 1, 2) COLLATE de1, line, count(*), max(line) FROM_ GROUP BY 1" + loads,
      "SELECT line, count(*) FROM_ GROUP BY line LIMIT 10 OFFSET 20",
      "SELECT count(*), min(line), max(line COLLATE de1), sum(length(line)) FROM_",
      "SELECT count(*), max(line) FROM_ WHERE line = 'none'",
  };
  for (const std::string &statement : statements) expect_as_without_a_limit(setup, statement);
}

// DISTINCT past its budget: the records first seen after the freeze wait
// in the overflow and come after the others, still in their input order.
TEST_F(MemoryLimit, DistinctSpillsAndKeepsTheFirstRecords) {
  const std::string setup = "SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY');";
  const char *statements[] = {
      "SELECT DISTINCT line FROM_",
      "SELECT DISTINCT line COLLATE de1 FROM_",
      "SELECT DISTINCT substr(line, 1, 2) COLLATE de1, length(line) FROM_",
      "SELECT DISTINCT upper(line) COLLATE de1 FROM_ ORDER BY 1 DESC",
      "SELECT DISTINCT line FROM_ LIMIT 5 OFFSET 900",
      "SELECT DISTINCT count(*) FROM_ GROUP BY line COLLATE de1",
  };
  for (const char *statement : statements) expect_as_without_a_limit(setup, statement);
}

// A row's failure as its place in the input tells it: a capture fails only
// at its group's first row, a sum where it overflows, and the first failing
// row in input order wins, spilled or not.
TEST_F(MemoryLimit, GroupByErrorsOfSpilledRows) {
  // Keys k000..k499 in their order, each seen again every 500 lines.
  const std::string path = dir_ + "/keyed.txt";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 4000; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "k%03d,%04d", i % 500, i);
      out << line << "\n";
    }
  }
  const std::string from = " FROM lines('" + path + "')";
  auto fails_at = [](const char *lineText) {
    return std::string("regexp(CASE WHEN line = '") + lineText + "' THEN '(' ELSE '.*' END, line)";
  };
  auto bracket_at = [](const char *lineText) {
    return std::string("regexp(CASE WHEN line = '") + lineText + "' THEN '[' ELSE '.*' END, line)";
  };
  const std::string overflow = "sum(CASE WHEN line IN ('k498,0998', 'k498,1498') THEN 9223372036854775807 ELSE 0 END)";
  const struct {
    std::string sql;
    std::string want;
  } cases[] = {
      // Not a first row: the capture is never taken.
      {"SELECT substr(line, 1, 4), " + fails_at("k499,3499") + ", count(*)" + from + " GROUP BY 1 HAVING 0", ""},
      {"SELECT substr(line, 1, 4), " + fails_at("k499,0499") + ", count(*)" + from + " GROUP BY 1",
       "Error: ICU error: uregex_open(): U_REGEX_MISMATCHED_PAREN (line 500 of '" + path + "')\n"},
      {"SELECT substr(line, 1, 4), " + overflow + from + " GROUP BY 1",
       "Error: integer overflow in sum() (line 1499 of '" + path + "')\n"},
      // A row whose capture and aggregate argument both fail: the capture's
      // failure at its group's first row, else the argument's.
      {"SELECT substr(line, 1, 4), " + bracket_at("k499,0499") + ", max(" + fails_at("k499,0499") + ")" + from +
           " GROUP BY 1",
       "Error: ICU error: uregex_open(): U_REGEX_MISSING_CLOSE_BRACKET (line 500 of '" + path + "')\n"},
      {"SELECT substr(line, 1, 4), " + bracket_at("k499,3499") + ", max(" + fails_at("k499,3499") + ")" + from +
           " GROUP BY 1",
       "Error: ICU error: uregex_open(): U_REGEX_MISMATCHED_PAREN (line 3500 of '" + path + "')\n"},
      // The spilled group's overflow comes before a later row's failure.
      {"SELECT substr(line, 1, 4), " + overflow + from + " WHERE " + fails_at("k001,3001") + " GROUP BY 1",
       "Error: integer overflow in sum() (line 1499 of '" + path + "')\n"},
      // And after an earlier one.
      {"SELECT substr(line, 1, 4), " + overflow + from + " WHERE " + fails_at("k001,1001") + " GROUP BY 1",
       "Error: ICU error: uregex_open(): U_REGEX_MISMATCHED_PAREN (line 1002 of '" + path + "')\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sql);
    int failed = 0;
    EXPECT_EQ(capture(session(0, 1), c.sql, &failed), c.want);
    for (size_t limit : {3000, 20000}) {
      for (size_t threads : {1, 4}) {
        EXPECT_EQ(capture(session(limit, threads), c.sql, &failed), c.want)
            << limit << " bytes, " << threads << " threads";
      }
    }
  }
  std::remove(path.c_str());
}

// The pooled GROUP BY and the pooled scan's DISTINCT cannot spill: a
// source that may pass the limit is grouped (made distinct) on one thread.
TEST_F(MemoryLimit, ChooserKeepsWhatMaySpillOffThePool) {
  const size_t unlimited = SIZE_MAX, mb64 = 64000000;
  const struct {
    size_t limit;
    uint64_t sourceBytes;  // 0: not known
    bool pooled;
  } cases[] = {
      {unlimited, uint64_t{1} << 40, true},
      {mb64, 1 << 20, true},
      {mb64, 0, true},
      {mb64, 86 << 20, false},
      {mb64, mb64 / 8 + 1, false},
  };
  for (const auto &c : cases) {
    for (const bool grouped : {true, false}) {
      SCOPED_TRACE(std::to_string(c.limit) + " bytes of limit, " + std::to_string(c.sourceBytes) +
                   " of source, " + (grouped ? "GROUP BY" : "DISTINCT"));
      Plan plan;
      plan.source = std::make_unique<NoRowsSource>();
      if (grouped) {
        plan.grouped = true;
        plan.grouping.key_orders.push_back(std::make_unique<TextOrder>());
        plan.grouping.aggregates.emplace_back();  // count(*)
      } else {
        plan.distinct = true;
        plan.distinct_orders.push_back(std::make_unique<TextOrder>());
      }
      ExecutionResources resources;
      resources.workers = 4;
      resources.worker = &conn_;
      resources.memory_limit = c.limit;
      resources.chunk_rows = 1024;
      resources.source_bytes = c.sourceBytes;
      choose_physical(plan, resources);
      if (grouped) {
        EXPECT_EQ(plan.physical.grouping, c.pooled ? GroupingPath::Pooled : GroupingPath::ExactBytes);
      } else {
        EXPECT_EQ(plan.physical.execution == Execution::PooledScan, c.pooled);
      }
    }
  }
}

TEST_F(MemoryLimit, Errors) {
  const std::string sql = "SELECT line FROM lines('" + words_ + "') ORDER BY line";
  int failed = 0;
  // Nothing is printed before the error, and the session goes on (the
  // capture puts standard error after standard output).
  EXPECT_EQ(capture(session(10, 1), sql + "; SELECT 1", &failed),
            "1\nError: out of memory: the memory limit (10 bytes) is too small for this statement\n");
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(capture(session(10, 1), "SELECT line, count(*) FROM lines('" + words_ + "') GROUP BY line", &failed),
            "Error: out of memory: the memory limit (10 bytes) is too small for this statement\n");
  EXPECT_EQ(capture(session(10, 1), "SELECT count(*) FROM lines('" + words_ + "')", &failed),
            "Error: out of memory: the memory limit (10 bytes) is too small for this statement\n");

  Session &missing = session(3000, 1);
  MemorySettings memory = missing.memory();
  memory.temp_directory = dir_ + "/none";
  missing.set_memory(memory);
  EXPECT_EQ(capture(missing, sql, &failed),
            "Error: cannot write to temporary directory '" + dir_ + "/none': No such file or directory\n");

  // The rows a subquery, a set operation's input or a join's right input
  // keeps count against the statement's limit; within it the answers are
  // those without one.
  for (const std::string &held : {"SELECT count(*) FROM (SELECT line FROM lines('" + words_ + "'))",
                                   "SELECT count(*) FROM (SELECT line FROM lines('" + words_ + "') UNION SELECT 1)",
                                   "SELECT 1 IN (SELECT line FROM lines('" + words_ + "'))",
                                   "SELECT count(*) FROM (SELECT 'a' AS w) x JOIN lines('" + words_ +
                                       "') y ON x.w <= y.line"}) {
    SCOPED_TRACE(held);
    const std::string want = capture(session(0, 1), held, &failed);
    EXPECT_EQ(failed, 0);
    for (size_t threads : {1, 4}) {
      EXPECT_EQ(capture(session(20000, threads), held, &failed),
                "Error: out of memory: the memory limit (20.0 KB) is too small for this statement\n");
      EXPECT_EQ(capture(session(size_t{64} << 20, threads), held, &failed), want);
    }
  }

  // A disk that fills up, as a file size limit makes one.
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string full = capture(session(20000, 1), sql, &failed);
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, handler);
  EXPECT_EQ(full, "Error: cannot write to temporary directory '" + spill_ + "': File too large\n");
}

}  // namespace
}  // namespace tabulon::sql
