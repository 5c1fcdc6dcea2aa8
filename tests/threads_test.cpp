// Eight threads, each with a connection of its own that loads the module at
// the same moment as the others, run thousands of mixed calls with known
// answers: LIKE, REGEXP through one statement (so the cached expressions
// churn), locale case mapping in both text representations, and collations
// loaded and compared. The module's only shared state is the host routine
// table; under ThreadSanitizer this shows that nothing else is shared either.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "heap.h"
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

TEST(Threads, EightConnectionsRunMixedCallsConcurrently) {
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

}  // namespace
}  // namespace tabulon::test_support
