// Allocation-fault sweeps: every registered function variant runs its rows
// with an allocation failing, the 1st, 2nd, ... until a run gets through
// without reaching the fault. Two kinds of allocation are failed in turn: the
// host heap's, which the module sees, and the engine's own (operator new,
// replaced in this file), which the routines must absorb. Each row must then
// answer exactly what it answers without faults, or out of memory, or an
// error of the module's own; and once the connection is closed nothing may be
// left: no host block, no cached expression, no collator, and every
// destructor run exactly once.
//
// ICU allocates its own objects (compiled expressions, collators,
// case-mapping data) with malloc, so they are never failed here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/heap.h"
#include "test_support.h"

// ---- The engine's allocations, counted and failed on demand ------------------
//
// Armed per thread, and only around the calls under test, so that the test's
// own allocations are never failed.
namespace {
thread_local bool t_newArmed = false;
thread_local long t_newCount = 0;   // allocations while armed
thread_local long t_newFailIn = 0;  // countdown to the failing one; 0: none

bool new_fails() {
  if (!t_newArmed) return false;
  ++t_newCount;
  return t_newFailIn > 0 && --t_newFailIn == 0;
}
}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t n) {
  if (new_fails()) throw std::bad_alloc();
  if (void *p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return ::operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  if (new_fails()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept {
  return ::operator new(n, t);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tabulon::test_support {
namespace {

// Arms the engine's allocations for one scope: the n-th armed one fails (the
// countdown goes on across scopes until it fires), and each is counted.
class EngineAllocations {
 public:
  static void fail_nth(long n) {
    t_newFailIn = n > 0 ? n : 0;
    t_newCount = 0;
  }
  static long count() { return t_newCount; }

  EngineAllocations() { t_newArmed = true; }
  ~EngineAllocations() { t_newArmed = false; }
  EngineAllocations(const EngineAllocations &) = delete;
  EngineAllocations &operator=(const EngineAllocations &) = delete;
};

enum class FaultKind { HostHeap, Engine };

const char *name_of(FaultKind kind) {
  return kind == FaultKind::HostHeap ? "host resize" : "engine allocation";
}

struct Row {
  std::vector<Value> args;
  Want want;
};

// A comparison under a collation the rows loaded, checked after the rows ran
// (only when every row answered exactly, so the collation is there).
struct Probe {
  const char *collation;
  const char *left;
  const char *right;
  int sign;
};

struct SweepCase {
  std::string name;
  const char *function;
  int nArg;
  TextRep rep;
  std::vector<Row> rows;  // one statement, one call site, row after row
  std::vector<Probe> probes = {};
  bool cacheDropsAtOnce = false;
  int refuseCollationAt = 0;  // the k-th register_collation is refused
};

const std::string kBadLocale(300, 'a');  // too long for ICU: ucol_open fails
const std::string kStrengthList =
    " - should be one of: PRIMARY SECONDARY TERTIARY DEFAULT QUARTERNARY IDENTICAL";

Value Txt(std::string_view s) { return Value::text(s); }
Value Txt16(std::u16string_view s) { return Value::text16(s); }

std::vector<SweepCase> collation_cases() {
  return {
      {"icu_load_collation/2",
       "icu_load_collation",
       2,
       TextRep::Utf8,
       {
           {{Txt("de_DE"), Txt("german")}, Null()},
           {{Txt("xx_YY"), Txt("fallback")}, Null()},
           {{Txt(kBadLocale), Txt("x")}, Error("ICU error: ucol_open(): U_ILLEGAL_ARGUMENT_ERROR")},
           // Registering a name again drops the collator registered before.
           {{Txt("de"), Txt("german")}, Null()},
           {{Value::null(), Txt("x")}, Null()},
       },
       {{"german", "a", "ä", -1}, {"german", "ä", "b", -1}, {"fallback", "a", "B", -1}}},
      {"icu_load_collation/2 host refuses the second registration",
       "icu_load_collation",
       2,
       TextRep::Utf8,
       {
           {{Txt("de"), Txt("first")}, Null()},
           {{Txt("de"), Txt("second")}, Error("Error registering collation function")},
           {{Txt("de"), Txt("third")}, Null()},
       },
       {{"first", "ä", "b", -1}, {"third", "ä", "b", -1}},
       false,
       2},
      {"icu_load_collation/3",
       "icu_load_collation",
       3,
       TextRep::Utf8,
       {
           {{Txt("en"), Txt("ci"), Txt("primary")}, Null()},
           {{Txt("en"), Txt("cs"), Txt("TERTIARY")}, Null()},
           {{Txt("en"), Txt("x"), Txt("quaternary")},
            Error("unknown collation strength \"quaternary\"" + kStrengthList)},
           {{Txt("en"), Txt("x"), Value::null()},
            Error("unknown collation strength \"(NULL)\"" + kStrengthList)},
           {{Txt("@collation=phonebook;;;"), Txt("x"), Txt("primary")},
            Error("ICU error: ucol_open(): U_ILLEGAL_ARGUMENT_ERROR")},
       },
       {{"ci", "a", "Á", 0}, {"cs", "a", "A", -1}}},
  };
}

std::vector<SweepCase> regexp_cases() {
  const std::string letters = repeat("Ωμέγα", 4000);
  return {
      {"regexp/2 one pattern over many rows",
       "regexp",
       2,
       TextRep::Utf8,
       {
           {{Txt("\\p{L}+"), Txt("Ωμέγα")}, Int(1)},
           {{Txt("\\p{L}+"), Txt("abc1")}, Int(0)},
           {{Txt("\\p{L}+"), Txt("")}, Int(0)},
           {{Txt("\\p{L}+"), Txt(letters)}, Int(1)},
       }},
      {"regexp/2 UTF-16 values",
       "regexp",
       2,
       TextRep::Utf16,
       {
           {{Txt16(u"(?i)ABC"), Txt16(u"abc")}, Int(1)},
           {{Txt16(u"(?i)ABC"), Txt16(u"abd")}, Int(0)},
       }},
      {"regexp/2 changing and invalid patterns",
       "regexp",
       2,
       TextRep::Utf8,
       {
           {{Txt("a.c"), Txt("abc")}, Int(1)},
           {{Txt("a("), Txt("a")}, Error("ICU error: uregex_open(): U_REGEX_MISMATCHED_PAREN")},
           {{Txt("a("), Txt("a")}, Error("ICU error: uregex_open(): U_REGEX_MISMATCHED_PAREN")},
           {{Txt("b"), Txt("abc")}, Int(0)},
           {{Txt("a("), Value::null()}, Null()},
           {{Value::null(), Txt("a")}, Null()},
           {{Txt("b"), Txt("b")}, Int(1)},
       }},
      {"regexp/2 host drops the cached expression at once",
       "regexp",
       2,
       TextRep::Utf8,
       {
           {{Txt("a"), Txt("a")}, Error("ICU error: uregex_open(): U_ZERO_ERROR")},
           {{Txt("a"), Txt("a")}, Error("ICU error: uregex_open(): U_ZERO_ERROR")},
       },
       {},
       true},
  };
}

// Case mapping: the same rows through each of the eight registrations. Texts
// come in the form the registration's text representation suggests.
std::vector<SweepCase> case_cases() {
  const std::string longText = repeat("straße ΐ ", 20000);  // grows under upper
  const std::string longUpper = repeat("STRASSE \u0399\u0308\u0301 ", 20000);
  const std::string longLower = repeat("ÀÉÎ İ ", 20000);  // İ grows under lower
  const std::string longLowered = repeat("àéî i\u0307 ", 20000);

  struct Variant {
    const char *name;
    int nArg;
    std::vector<std::pair<std::vector<std::optional<std::string>>, Want>> rows;
  };
  using Args = std::vector<std::optional<std::string>>;
  const std::vector<Variant> variants = {
      {"upper",
       1,
       {
           {Args{"straße"}, Text("STRASSE")},
           {Args{"ΐΐΐ"}, Text("\u0399\u0308\u0301\u0399\u0308\u0301\u0399\u0308\u0301")},
           {Args{"abc"}, Text("ABC")},
           {Args{longText}, Text(longUpper)},
           {Args{""}, Text("")},
           {Args{std::nullopt}, Null()},
       }},
      {"upper",
       2,
       {
           {Args{"i", "tr"}, Text("İ")},
           {Args{"straße", "de"}, Text("STRASSE")},
           {Args{"abc", std::nullopt}, Text("ABC")},
           {Args{"straße", kBadLocale}, Text("STRASSE")},
           {Args{longText, "en"}, Text(longUpper)},
           {Args{std::nullopt, "en"}, Null()},
       }},
      {"lower",
       1,
       {
           {Args{"ÀÉÎ"}, Text("àéî")},
           {Args{"İ"}, Text("i\u0307")},
           {Args{longLower}, Text(longLowered)},
           {Args{""}, Text("")},
           {Args{std::nullopt}, Null()},
       }},
      {"lower",
       2,
       {
           {Args{"I", "tr"}, Text("ı")},
           {Args{"İ", "en"}, Text("i\u0307")},
           {Args{"ABC", std::nullopt}, Text("abc")},
           {Args{longLower, kBadLocale}, Text(longLowered)},
           {Args{"", "tr"}, Text("")},
       }},
  };

  std::vector<SweepCase> out;
  for (TextRep rep : {TextRep::Utf16, TextRep::Utf8}) {
    for (const Variant &variant : variants) {
      SweepCase c{std::string(variant.name) + "/" + std::to_string(variant.nArg) +
                      (rep == TextRep::Utf16 ? " UTF-16" : " UTF-8"),
                  variant.name, variant.nArg, rep, {}};
      for (const auto &[args, want] : variant.rows) {
        Row row{{}, want};
        for (size_t i = 0; i < args.size(); i++) {
          if (!args[i]) {
            row.args.push_back(Value::null());
          } else if (i == 0 && rep == TextRep::Utf16) {
            row.args.push_back(Txt16(utf8_to_utf16(*args[i])));
          } else {
            row.args.push_back(Txt(*args[i]));
          }
        }
        c.rows.push_back(std::move(row));
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<SweepCase> like_cases() {
  return {
      {"like/2",
       "like",
       2,
       TextRep::Utf8,
       {
           {{Txt("ä%"), Txt("Äpfel")}, Int(1)},
           {{Txt("STRASSE"), Txt("straße")}, Int(0)},
           {{Txt("a_c"), Txt("abc")}, Int(1)},
           // Too long for the matcher's stack block: its workspace comes from
           // the host heap, and without it the answer is the same.
           {{Txt("%" + std::string(3000, 'a') + "b%"), Txt(std::string(6000, 'a') + "B")}, Int(1)},
           {{Txt(std::string(50001, 'a')), Txt("a")}, Error("LIKE or GLOB pattern too complex")},
           {{Value::null(), Txt("x")}, Null()},
       }},
      {"like/3",
       "like",
       3,
       TextRep::Utf8,
       {
           {{Txt("a\\%"), Txt("a%"), Txt("\\")}, Int(1)},
           {{Txt("a\\%"), Txt("ab"), Txt("\\")}, Int(0)},
           {{Txt("x"), Txt("x"), Txt("ab")}, Error("ESCAPE expression must be a single character")},
           {{Txt("x"), Txt("x"), Value::null()}, Null()},
       }},
  };
}

bool is_icu_error(const CallResult &r) {
  return r.kind == ResultKind::Error && r.error.rfind("ICU error: ", 0) == 0;
}

// What a row may answer when the fault struck during it.
bool is_fault_answer(const CallResult &r) {
  return r.kind == ResultKind::NoMem || is_icu_error(r) ||
         (r.kind == ResultKind::Error && r.error == "Error registering collation function");
}

struct Totals {
  long runs = 0;
  long calls = 0;
  long faultsInjected = 0;
};

// Runs one call with the fault armed; answers the allocations it made.
CallResult armed_call(FaultKind kind, Statement &st, int site, const std::vector<Value> &args,
                      long *allocations) {
  if (kind == FaultKind::HostHeap) {
    const long before = heap_resize_count();
    CallResult r = st.call(site, args);
    *allocations = heap_resize_count() - before;
    return r;
  }
  const long before = EngineAllocations::count();
  CallResult r;
  {
    EngineAllocations armed;
    r = st.call(site, args);
  }
  *allocations = EngineAllocations::count() - before;
  return r;
}

void arm(FaultKind kind, long n) {
  if (kind == FaultKind::HostHeap) {
    heap_fail_nth_resize(n);
  } else {
    EngineAllocations::fail_nth(n);
  }
}

// Runs the case's rows with the n-th allocation of the kind failing (0:
// none). Answers whether the fault was reached.
bool run_case(const SweepCase &c, FaultKind kind, long n, Totals &totals) {
  const long blocksBefore = heap_outstanding_blocks();
  bool faultReached = false;
  HostStats stats;
  {
    Connection conn;
    EXPECT_TRUE(load_icu(conn));
    conn.set_preferred_text_rep(c.rep);
    conn.set_cache_drops_at_once(c.cacheDropsAtOnce);
    if (c.refuseCollationAt > 0) conn.refuse_collation_registration(c.refuseCollationAt, HOST_NOMEM);
    Statement st(conn);
    st.set_top_level(true);
    const int site = st.add_call_site(c.function, c.nArg);
    EXPECT_GE(site, 0) << "no function " << c.function << "/" << c.nArg;
    if (site < 0) return false;

    bool allExact = true;
    arm(kind, n);
    long made = 0;  // allocations so far
    for (size_t i = 0; i < c.rows.size(); i++) {
      const Row &row = c.rows[i];
      long allocations = 0;
      const CallResult r = armed_call(kind, st, site, row.args, &allocations);
      const bool faultHere = n > 0 && made < n && n <= made + allocations;
      made += allocations;
      faultReached = faultReached || faultHere;
      totals.calls++;

      const bool exact = matches(r, row.want);
      allExact = allExact && exact;
      const bool allowed = exact || (faultHere && is_fault_answer(r));
      EXPECT_TRUE(allowed) << "row " << i << ": want " << describe(row.want) << ", got "
                           << tabulon::describe(r) << (faultHere ? " (fault in this row)" : "");
    }
    arm(kind, 0);

    if (allExact) {
      for (const Probe &probe : c.probes) {
        int result = 99;
        EXPECT_TRUE(conn.compare(probe.collation, Txt(probe.left), Txt(probe.right), &result))
            << "no collation " << probe.collation;
        EXPECT_EQ(result, probe.sign)
            << probe.collation << ": '" << probe.left << "' vs '" << probe.right << "'";
      }
    }
    st.finalize();
    conn.close();
    stats = conn.stats();
  }

  EXPECT_EQ(heap_outstanding_blocks(), blocksBefore) << "host blocks left behind";
  expect_all_destroyed(stats);

  totals.runs++;
  if (faultReached) totals.faultsInjected++;
  return faultReached;
}

int failures_so_far() {
  const ::testing::TestResult *result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); i++) {
    if (result->GetTestPartResult(i).failed()) n++;
  }
  return n;
}

std::vector<SweepCase> all_cases() {
  std::vector<SweepCase> cases = collation_cases();
  for (auto group : {regexp_cases(), case_cases(), like_cases()}) {
    for (auto &c : group) cases.push_back(std::move(c));
  }
  return cases;
}

void sweep(FaultKind kind) {
  const std::vector<SweepCase> cases = all_cases();
  Totals totals;
  for (const SweepCase &c : cases) {
    // Past any plausible number of allocations per row: a sweep that long
    // means the fault keeps being reached, which is a fault of its own.
    constexpr long kMaxFaults = 200;
    const int failuresBefore = failures_so_far();
    long n = 1;
    for (; n <= kMaxFaults; n++) {
      SCOPED_TRACE(c.name + ", " + name_of(kind) + " " + std::to_string(n) + " failing");
      if (!run_case(c, kind, n, totals)) break;
      if (failures_so_far() > failuresBefore) break;  // one report per case is enough
    }
    EXPECT_LE(n, kMaxFaults) << c.name;
  }

  std::cout << "fault sweep (" << name_of(kind) << "): " << cases.size() << " cases, "
            << totals.runs << " runs, " << totals.calls << " calls swept, "
            << totals.faultsInjected << " faults injected\n";
  ::testing::Test::RecordProperty("cases", static_cast<int>(cases.size()));
  ::testing::Test::RecordProperty("calls_swept", static_cast<int>(totals.calls));
  ::testing::Test::RecordProperty("faults_injected", static_cast<int>(totals.faultsInjected));
}

TEST(FaultSweep, EveryRegistrationUnderEveryHostAllocationFault) { sweep(FaultKind::HostHeap); }

TEST(FaultSweep, EveryRegistrationUnderEveryEngineAllocationFault) { sweep(FaultKind::Engine); }

// Loading registers thirteen functions; any engine allocation failing on the
// way makes the load answer out of memory with what came before it in place,
// and closing leaves nothing behind.
TEST(FaultSweep, LoadingUnderEveryEngineAllocationFault) {
  const std::string module = TABULON3_ICU_BUILD_MODULE;
  long n = 1;
  for (; n <= 500; n++) {
    SCOPED_TRACE("engine allocation " + std::to_string(n) + " failing");
    Connection conn;
    EngineAllocations::fail_nth(n);
    int rc;
    std::string error;
    {
      EngineAllocations armed;
      rc = conn.load_module(module, &error);
    }
    const bool reached = EngineAllocations::count() >= n;
    EngineAllocations::fail_nth(0);
    if (rc == 0) {
      EXPECT_TRUE(conn.has_function("like", 3)) << "the last row is registered";
    } else {
      EXPECT_EQ(rc, HOST_NOMEM) << error;
    }
    expect_closed_clean(conn);
    if (!reached) break;
  }
  EXPECT_LE(n, 500);
}

// Comparing under a collation allocates nothing once the connection's scratch
// block has grown to the texts' size, whatever form the texts come in; a sort
// makes a fixed number of allocations, however many texts it compares.
TEST(EngineAllocationCounts, CollationsCompareWithoutAllocating) {
  Connection conn;
  ASSERT_TRUE(load_icu(conn));
  ASSERT_TRUE(conn.call("icu_load_collation", {Txt("de"), Txt("de")}).is_null());
  struct Pair {
    const char *name;
    Value left, right;
  } pairs[] = {
      {"UTF-8 texts", Txt("Äpfel"), Txt("apfel")},
      {"UTF-16 texts", Txt16(u"Äpfel"), Txt16(u"apfel")},
      {"mixed forms", Txt("Äpfel"), Txt16(u"apfel")},
      {"integers", Value::integer(-1234567890123456789), Value::integer(42)},
  };
  for (const Pair &row : pairs) {
    int warm = 0;
    ASSERT_TRUE(conn.compare("de", row.left, row.right, &warm)) << row.name;
    EngineAllocations::fail_nth(0);
    {
      EngineAllocations counted;
      for (int i = 0; i < 100; i++) {
        int result = 0;
        conn.compare("de", row.left, row.right, &result);
        conn.compare16("de", u"Straße", u"strasse", &result);
      }
    }
    EXPECT_EQ(EngineAllocations::count(), 0) << row.name;
  }

  auto allocations_to_sort = [&](size_t n) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; i++) texts.push_back("wort" + std::to_string(n - i));
    EngineAllocations::fail_nth(0);
    {
      EngineAllocations counted;
      conn.sort("de", texts);
    }
    return EngineAllocations::count();
  };
  EXPECT_EQ(allocations_to_sort(10), allocations_to_sort(2000));
  expect_closed_clean(conn);
}

}  // namespace
}  // namespace tabulon::test_support
