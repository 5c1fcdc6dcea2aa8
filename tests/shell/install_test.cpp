// Installs this build tree into a staging directory (DESTDIR), the way the
// package does, and then uses only what landed there: the pkg-config file to
// find the module and the header, the module through our engine, and the shell.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "engine/heap.h"

namespace fs = std::filesystem;

namespace {

// What a package would use; the staged tree mirrors it under the stage.
constexpr const char *kPrefix = "/usr";

std::string ShellQuote(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct CommandResult {
  int status = -1;  // exit status, or -1 when the command did not exit normally
  std::string output;  // standard output and standard error together
};

CommandResult RunCommand(const std::string &command) {
  CommandResult r;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    r.output = "popen failed for: " + command;
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  int rc = pclose(pipe);
  if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
  return r;
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A directory of this process's own, so that test cases that ctest runs
    // side by side never install over one another.
    std::string tmpl = (fs::temp_directory_path() / "tabulon-install-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      install_ = {-1, "mkdtemp failed for " + tmpl};
      return;
    }
    root_ = buf.data();
    stage_ = root_ / "stage";
    install_ = RunCommand("DESTDIR=" + ShellQuote(stage_.string()) + " " +
                          ShellQuote(TABULON_CMAKE_COMMAND) + " --install " +
                          ShellQuote(TABULON_BUILD_DIR) + " --prefix " + kPrefix);
  }

  static void TearDownTestSuite() {
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  void SetUp() override {
    ASSERT_EQ(install_.status, 0) << "cmake --install failed:\n" << install_.output;
  }

  // Where an absolute installed path sits inside the stage.
  static fs::path Staged(const std::string &installed) {
    return stage_ / fs::path(installed).relative_path();
  }
  static std::string Under(const char *dir) { return std::string(kPrefix) + "/" + dir; }

  // pkg-config over the staged tree only. With the sysroot set, flags come
  // out pointing into the stage; variables are read without it, so that they
  // show the installed paths as a host on the target machine would see them.
  static CommandResult PkgConfig(const std::string &args, bool withSysroot) {
    std::string pcDir = Staged(Under(TABULON_INSTALL_LIBDIR) + "/pkgconfig").string();
    std::string env = "PKG_CONFIG_LIBDIR=" + ShellQuote(pcDir) + " PKG_CONFIG_PATH= ";
    if (withSysroot) env += "PKG_CONFIG_SYSROOT_DIR=" + ShellQuote(stage_.string()) + " ";
    CommandResult r = RunCommand(env + ShellQuote(TABULON_PKG_CONFIG) + " " + args);
    r.output = TrimEnd(r.output);
    return r;
  }

  static std::string ModuleFromPkgConfig() {
    CommandResult r = PkgConfig("--variable=module tabulon3-icu", false);
    return r.status == 0 ? Staged(r.output).string() : std::string();
  }

  static fs::path root_;
  static fs::path stage_;
  static CommandResult install_;
};

fs::path InstallTest::root_;
fs::path InstallTest::stage_;
CommandResult InstallTest::install_;

TEST_F(InstallTest, StagesEachFileUnderThePrefix) {
  struct Row {
    const char *what;
    std::string path;  // installed path
  };
  const std::string lib = Under(TABULON_INSTALL_LIBDIR);
  const std::string doc = Under(TABULON_INSTALL_DATAROOTDIR) + "/doc/tabulon3-icu";
  std::vector<Row> rows = {
      {"module", lib + "/tabulon/libtabulon3_icu.so"},
      {"pkg-config file", lib + "/pkgconfig/tabulon3-icu.pc"},
      {"host interface header", Under(TABULON_INSTALL_INCLUDEDIR) + "/tabulon3/tabulon3_host.h"},
      {"function reference", doc + "/functions.md"},
      {"host interface guide", doc + "/host-interface.md"},
  };
  if (TABULON_HAVE_SHELL) rows.push_back({"shell", Under(TABULON_INSTALL_BINDIR) + "/tabulon-icu"});
  for (const Row &row : rows) {
    EXPECT_TRUE(fs::is_regular_file(Staged(row.path))) << row.what << " missing at " << row.path;
  }
  // Nothing may escape the prefix (an absolute destination would).
  for (const fs::directory_entry &e : fs::directory_iterator(stage_)) {
    EXPECT_EQ(e.path().filename(), fs::path(kPrefix).filename()) << "installed outside the prefix: " << e.path();
  }
}

TEST_F(InstallTest, PkgConfigPointsAtInstalledFiles) {
  CommandResult version = PkgConfig("--modversion tabulon3-icu", false);
  ASSERT_EQ(version.status, 0) << version.output;
  EXPECT_EQ(version.output, TABULON_VERSION);

  struct Row {
    const char *variable;
    bool isDirectory;
  };
  const Row rows[] = {
      {"prefix", true}, {"libdir", true}, {"includedir", true}, {"moduledir", true}, {"module", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.variable);
    CommandResult r = PkgConfig(std::string("--variable=") + row.variable + " tabulon3-icu", false);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind(kPrefix, 0), 0u) << "not under the prefix: " << r.output;
    fs::path staged = Staged(r.output);
    if (row.isDirectory) {
      EXPECT_TRUE(fs::is_directory(staged)) << staged;
    } else {
      EXPECT_TRUE(fs::is_regular_file(staged)) << staged;
    }
  }
  CommandResult entry = PkgConfig("--variable=entrypoint tabulon3-icu", false);
  EXPECT_EQ(entry.output, "tabulon3_icu_init");
}

// A host implementer builds against the installed header with the flags
// pkg-config gives, in C.
TEST_F(InstallTest, HeaderCompilesWithPkgConfigCflags) {
  CommandResult cflags = PkgConfig("--cflags tabulon3-icu", true);
  ASSERT_EQ(cflags.status, 0) << cflags.output;
  EXPECT_NE(cflags.output.find("-I" + Staged(Under(TABULON_INSTALL_INCLUDEDIR)).string()),
            std::string::npos)
      << cflags.output;

  fs::path source = root_ / "host.c";
  {
    std::ofstream out(source);
    out << "#include <tabulon3_host.h>\n"
           "static int probe(const HostRoutines *api, HostConnection *conn) {\n"
           "  return api->register_function(conn, \"f\", 1, ENC_UTF8 | FLAG_DETERMINISTIC,\n"
           "                                0, 0, 0, 0);\n"
           "}\n"
           "HostModuleInitFn entry;\n"
           "int (*use)(const HostRoutines *, HostConnection *) = probe;\n";
  }
  CommandResult cc = RunCommand(ShellQuote(TABULON_C_COMPILER) + " -std=c11 -Wall -Werror -fsyntax-only " +
                                cflags.output + " " + ShellQuote(source.string()));
  EXPECT_EQ(cc.status, 0) << cc.output;
}

TEST_F(InstallTest, InstalledModuleLoadsThroughTheEngine) {
  std::string module = ModuleFromPkgConfig();
  ASSERT_TRUE(fs::is_regular_file(module)) << module;
  {
    tabulon::Connection conn;
    std::string error;
    ASSERT_EQ(conn.load_module(module, &error), HOST_OK) << error;

    struct Row {
      const char *name;
      std::vector<tabulon::Value> args;
      const char *expected;
    };
    const Row rows[] = {
        {"upper", {tabulon::Value::text("straße")}, "STRASSE"},
        {"lower", {tabulon::Value::text("ÀÉÎ")}, "àéî"},
        {"upper", {tabulon::Value::text("i"), tabulon::Value::text("tr")}, "İ"},
    };
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.name) + "('" + row.args[0].utf8() + "')");
      tabulon::CallResult r = conn.call(row.name, row.args);
      ASSERT_EQ(r.kind, tabulon::ResultKind::Text) << tabulon::describe(r);
      EXPECT_EQ(r.text, row.expected);
    }
  }
  EXPECT_EQ(tabulon::heap_outstanding_blocks(), 0);
}

TEST_F(InstallTest, InstalledShellRunsWithInstalledModule) {
  if (!TABULON_HAVE_SHELL) GTEST_SKIP() << "the shell is not part of this build";
  const std::string bin = Under(TABULON_INSTALL_BINDIR) + "/tabulon-icu";
  const std::string sql = " -c " + ShellQuote("SELECT upper('straße');") + " </dev/null";
  fs::path shell = Staged(bin);
  std::string module = ModuleFromPkgConfig();

  CommandResult named = RunCommand(ShellQuote(shell.string()) + " --module " + ShellQuote(module) + sql);
  EXPECT_EQ(named.status, 0) << named.output;
  EXPECT_EQ(named.output, "STRASSE\n");

  CommandResult found = RunCommand(ShellQuote(shell.string()) + sql);
  EXPECT_EQ(found.status, 0) << found.output;
  EXPECT_EQ(found.output, "STRASSE\n");

  // An installed shell looks for the module of its own installation before
  // the build tree's: beside a copy of the shell, a file that is no library
  // must be what it tries, and fails on.
  fs::path other = root_ / "other";
  fs::path otherShell = other / fs::path(bin).relative_path();
  fs::path otherModule = other / fs::path(Under(TABULON_INSTALL_LIBDIR)).relative_path() / "tabulon" /
                         "libtabulon3_icu.so";
  fs::create_directories(otherShell.parent_path());
  fs::create_directories(otherModule.parent_path());
  fs::copy_file(shell, otherShell);
  std::ofstream(otherModule) << "not a library\n";
  CommandResult wrong = RunCommand(ShellQuote(otherShell.string()) + sql);
  EXPECT_NE(wrong.status, 0) << wrong.output;
  EXPECT_NE(wrong.output.find(otherModule.filename().string()), std::string::npos) << wrong.output;
  EXPECT_NE(wrong.output.find(other.string()), std::string::npos) << wrong.output;
}

}  // namespace
