// Loading the module into a connection: what it registers, in which order and
// with which fields; what a refused registration leaves behind; the loader's
// errors; and what the built library exports.
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/connection.h"
#include "engine/heap.h"
#include "host/tabulon3_host.h"
#include "test_support.h"

namespace tabulon {
namespace {

// Which callback a row goes to; rows of one group share one pointer and
// different groups never do.
enum class Callback { LoadCollation, Regexp, Case, Like };

struct ExpectedRow {
  const char *name;
  int nArg;
  int flags;
  bool withConnection;
  Callback callback;
};

// The registration table as the module must register it, in order.
constexpr ExpectedRow kRows[] = {
    {"icu_load_collation", 2, 0x80001, true, Callback::LoadCollation},
    {"icu_load_collation", 3, 0x80001, true, Callback::LoadCollation},
    {"regexp", 2, 0x200805, false, Callback::Regexp},
    {"lower", 1, 0x200804, false, Callback::Case},
    {"lower", 2, 0x200804, false, Callback::Case},
    {"upper", 1, 0x200804, true, Callback::Case},
    {"upper", 2, 0x200804, true, Callback::Case},
    {"lower", 1, 0x200801, false, Callback::Case},
    {"lower", 2, 0x200801, false, Callback::Case},
    {"upper", 1, 0x200801, true, Callback::Case},
    {"upper", 2, 0x200801, true, Callback::Case},
    {"like", 2, 0x200801, false, Callback::Like},
    {"like", 3, 0x200801, false, Callback::Like},
};
constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);

// The flags are built from the header's names too, so a wrong constant there
// and a wrong literal above cannot agree by accident.
static_assert((ENC_UTF8 | FLAG_DIRECTONLY) == 0x80001, "icu_load_collation flags");
static_assert((ENC_ANY | FLAG_DETERMINISTIC | FLAG_INNOCUOUS) == 0x200805, "regexp flags");
static_assert((ENC_UTF16 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS) == 0x200804, "UTF-16 case flags");
static_assert((ENC_UTF8 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS) == 0x200801, "UTF-8 flags");

std::string RowName(int i) {
  return "row " + std::to_string(i + 1) + " " + kRows[i].name + "/" +
         std::to_string(kRows[i].nArg);
}

// Checks one logged attempt against row i of the table, callbacks aside.
void ExpectRowFields(const RegistrationAttempt &got, int i, HostConnection *conn) {
  SCOPED_TRACE(RowName(i));
  const ExpectedRow &want = kRows[i];
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.nArg, want.nArg);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.userData, want.withConnection ? static_cast<void *>(conn) : nullptr);
  EXPECT_NE(got.xFunc, nullptr);
  EXPECT_EQ(got.xStep, nullptr);
  EXPECT_EQ(got.xFinal, nullptr);
}

// Checks that rows of one callback group share one pointer and that groups
// differ from one another.
void ExpectCallbackSharing(const std::vector<RegistrationAttempt> &log) {
  for (size_t i = 0; i < log.size(); ++i) {
    for (size_t j = i + 1; j < log.size(); ++j) {
      const bool same = kRows[i].callback == kRows[j].callback;
      EXPECT_EQ(log[i].xFunc == log[j].xFunc, same)
          << RowName(static_cast<int>(i)) << " and " << RowName(static_cast<int>(j))
          << (same ? " must share one callback" : " must have different callbacks");
    }
  }
}

// Every test ends with the host heap as it found it.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { blocksBefore_ = heap_outstanding_blocks(); }
  void TearDown() override {
    heap_fail_nth_resize(0);
    EXPECT_EQ(heap_outstanding_blocks(), blocksBefore_) << "host heap blocks left over";
  }

  static int Load(Connection &conn, std::string *error = nullptr) {
    std::string ignored;
    return conn.load_module(TABULON3_ICU_BUILD_MODULE, error ? error : &ignored);
  }

 private:
  long blocksBefore_ = 0;
};

TEST_F(RegistrationTest, RegistersEveryRowInOrderWithItsFields) {
  Connection conn;
  std::string error;
  ASSERT_EQ(Load(conn, &error), 0) << error;

  const std::vector<RegistrationAttempt> &log = conn.registration_log();
  ASSERT_EQ(static_cast<int>(log.size()), kRowCount);
  for (int i = 0; i < kRowCount; ++i) {
    ExpectRowFields(log[i], i, conn.handle());
    EXPECT_EQ(log[i].code, 0) << RowName(i);
  }
  ExpectCallbackSharing(log);
  for (const ExpectedRow &row : kRows) {
    EXPECT_TRUE(conn.has_function(row.name, row.nArg)) << row.name << "/" << row.nArg;
  }
}

// The host's refusal of row k stops the walk there: rows before it stay
// registered, none after it is attempted, and the host's code comes back as it
// was.
TEST_F(RegistrationTest, RefusedRowStopsTheWalkAndItsCodeIsReturned) {
  for (int k = 1; k <= kRowCount; ++k) {
    SCOPED_TRACE("refusing " + RowName(k - 1));
    const int code = 1000 + k;  // no code the module could make up itself
    Connection conn;
    conn.refuse_function_registration(k, code);
    EXPECT_EQ(Load(conn), code);

    const std::vector<RegistrationAttempt> &log = conn.registration_log();
    ASSERT_EQ(static_cast<int>(log.size()), k) << "rows after the refused one were attempted";
    for (int i = 0; i < k; ++i) {
      ExpectRowFields(log[i], i, conn.handle());
      EXPECT_EQ(log[i].code, i + 1 < k ? 0 : code) << RowName(i);
    }
    ExpectCallbackSharing(log);

    std::set<std::pair<std::string, int>> registered;
    for (int i = 0; i + 1 < k; ++i) {
      registered.insert({kRows[i].name, kRows[i].nArg});
      EXPECT_TRUE(conn.has_function(kRows[i].name, kRows[i].nArg)) << RowName(i);
    }
    for (int i = k - 1; i < kRowCount; ++i) {
      if (registered.count({kRows[i].name, kRows[i].nArg})) continue;
      EXPECT_FALSE(conn.has_function(kRows[i].name, kRows[i].nArg)) << RowName(i);
    }

    // What was registered stays callable: the library must stay loaded
    // although its entry point failed.
    if (k > 4) {
      const CallResult r = conn.call("lower", {Value::text("ÀB")});
      EXPECT_EQ(r.kind, ResultKind::Text) << describe(r);
      EXPECT_EQ(r.text, "àb");
    }
  }
}

TEST_F(RegistrationTest, TwoConnectionsEachGetEveryFunction) {
  auto first = std::make_unique<Connection>();
  Connection second;
  ASSERT_EQ(Load(*first), 0);
  ASSERT_EQ(Load(second), 0);

  for (Connection *conn : {first.get(), &second}) {
    SCOPED_TRACE(conn == &second ? "second connection" : "first connection");
    const std::vector<RegistrationAttempt> &log = conn->registration_log();
    ASSERT_EQ(static_cast<int>(log.size()), kRowCount);
    // User data is each connection's own handle, not the first one's.
    for (int i = 0; i < kRowCount; ++i) ExpectRowFields(log[i], i, conn->handle());
    EXPECT_EQ(conn->call("upper", {Value::text("straße")}).text, "STRASSE");
    EXPECT_EQ(conn->call("lower", {Value::text("ÀÉÎ")}).text, "àéî");
  }
  EXPECT_NE(first->handle(), second.handle());
  // Both connections hold the same library, so the same callbacks.
  for (int i = 0; i < kRowCount; ++i) {
    EXPECT_EQ(first->registration_log()[i].xFunc, second.registration_log()[i].xFunc)
        << RowName(i);
  }

  // Closing one connection leaves the other's functions working.
  first.reset();
  const CallResult r = second.call("upper", {Value::text("i"), Value::text("tr")});
  EXPECT_EQ(r.kind, ResultKind::Text) << describe(r);
  EXPECT_EQ(r.text, "İ");
}

TEST_F(RegistrationTest, LoaderErrorsNameThePath) {
  struct Row {
    const char *label;
    std::string path;
    const char *alsoMentioned;  // what was missing, besides the path
  };
  const Row rows[] = {
      {"missing file", "/nonexistent/dir/libtabulon3_nothing.so", nullptr},
      {"library without the entry point", "libm.so.6", "tabulon3_icu_init"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    Connection conn;
    std::string error;
    EXPECT_NE(conn.load_module(row.path, &error), 0);
    EXPECT_NE(error.find(row.path), std::string::npos) << "error: " << error;
    if (row.alsoMentioned) {
      EXPECT_NE(error.find(row.alsoMentioned), std::string::npos) << "error: " << error;
    }
    EXPECT_TRUE(conn.registration_log().empty());
    EXPECT_FALSE(conn.has_function("upper", 1));
  }
}

// ---- What the built library exports -------------------------------------------

using test_support::kSanitizerBuild;

// Runs a command and gives its standard output as lines; fails the test when
// the command does not succeed.
std::vector<std::string> RunLines(const std::string &command) {
  std::vector<std::string> lines;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return lines;
  }
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  EXPECT_EQ(pclose(pipe), 0) << "command failed: " << command;
  return lines;
}

// nm prints "value type name" or, for undefined symbols, "type name".
std::string SymbolName(const std::string &line) {
  const size_t space = line.find_last_of(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

const std::string kNm = std::string("nm ");
const std::string kModule = std::string("'") + TABULON3_ICU_BUILD_MODULE + "'";

TEST(ModuleSymbolsTest, EntryPointIsTheOnlyDefinedDynamicSymbol) {
  const std::vector<std::string> lines = RunLines(kNm + "-D --defined-only " + kModule);
  std::vector<std::string> names;
  for (const std::string &line : lines) names.push_back(SymbolName(line));
  EXPECT_EQ(names, std::vector<std::string>{"tabulon3_icu_init"});
}

// Nothing of the module's own may run when the library is loaded or
// unloaded: no static initialisers, and no static destructors registered.
TEST(ModuleSymbolsTest, NoStaticInitialisersOrDestructors) {
  if (kSanitizerBuild) {
    GTEST_SKIP() << "the sanitizer adds module constructors of its own";
  }
  const std::vector<std::string> lines = RunLines(kNm + kModule);
  ASSERT_FALSE(lines.empty()) << "the module has no symbol table to inspect";
  for (const std::string &line : lines) {
    const std::string name = SymbolName(line);
    EXPECT_EQ(name.find("_GLOBAL__sub_I"), std::string::npos) << line;
    EXPECT_EQ(name.find("__cxa_atexit"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tabulon
