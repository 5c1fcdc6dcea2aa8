// End-to-end runs of the tabulon-icu binary: its output, its error messages
// and its exit status, on the fixtures under data/shell.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

const std::string kShell = TABULON_ICU_SHELL;
const std::string kData = TABULON_SHELL_DATA;
const std::string kWords = "lines('" + kData + "/words.txt')";

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status; 128 + signal when killed by one
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Case {
  const char *name;
  std::vector<std::string> args;
  std::string input;  // standard input
  std::string out;
  std::string err;
  int status;
};

// Runs the shell with args, feeding it input on standard input, from a file
// so that standard input is not a terminal.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tabulon-shell-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const char *f : {"/in", "/out", "/err", "/.tabulon_icu_history"}) std::remove((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  Outcome run(const std::vector<std::string> &args, const std::string &input = std::string()) {
    {
      std::ofstream in(dir_ + "/in", std::ios::binary);
      in << input;
    }
    std::vector<std::string> all = {kShell};
    all.insert(all.end(), args.begin(), args.end());
    return spawn(all, true);
  }

  // The same with standard input a pipe from the shell command feed.
  Outcome run_piped(const std::string &feed, const std::vector<std::string> &args) {
    std::vector<std::string> all = {"/bin/sh", "-c", feed + " | \"$0\" \"$@\"", kShell};
    all.insert(all.end(), args.begin(), args.end());
    return spawn(all, false);
  }

  // Runs all[0] with the arguments after it, its output and errors into
  // files, standard input from the file "in" when fromFile (else the test's).
  Outcome spawn(std::vector<std::string> &all, bool fromFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fromFile) posix_spawn_file_actions_addopen(&actions, 0, (dir_ + "/in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome r;
    const int rc = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << all[0] << ": " << rc;
      return r;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(dir_ + "/out");
    r.err = slurp(dir_ + "/err");
    return r;
  }

  // Each case as given (the default thread count), on one thread and on
  // four: the outcome is the same.
  void check(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      for (const char *threads : {"", "1", "4"}) {
        SCOPED_TRACE(std::string(c.name) + (*threads ? std::string(" --threads ") + threads : ""));
        std::vector<std::string> args = c.args;
        if (*threads) args.insert(args.begin(), {"--threads", threads});
        Outcome r = run(args, c.input);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
      }
    }
  }

  std::string dir_;
};


TEST_F(ShellTest, Functions) {
  check({
      {"readme example",
       {"-c", "SELECT upper('straße'), lower('ÀÉÎ'), like('är%', 'ÄRGER'), regexp('\\p{L}+', 'Ωμέγα')"},
       "", "STRASSE|àéî|1|1\n", "", 0},
      {"case mapping with a locale", {"-c", "SELECT upper('i', 'tr'), lower('I', 'tr'), upper('i', 'en')"},
       "", "İ|ı|I\n", "", 0},
      {"LIKE and ESCAPE", {"-c", "SELECT 'ÄRGER' LIKE 'är%', '50%' LIKE '50!%' ESCAPE '!', 'x' NOT LIKE 'X'"},
       "", "1|1|0\n", "", 0},
      {"REGEXP", {"-c", "SELECT 'abc' REGEXP '.*b.*', 'abc' REGEXP 'b', 'ABC' REGEXP '(?i)abc'"},
       "", "1|0|1\n", "", 0},
      {"operators", {"-c", "SELECT 1 < 2 AND 'b' > 'a', NOT (1 = 1) OR 0, 1 <> 1, 2 >= 3, 2 <= 2, NULL IS NULL, 1 IS NOT NULL"},
       "", "1|0|0|0|1|1|1\n", "", 0},
      {"collation", {"-c", "SELECT icu_load_collation('de_DE', 'de'); SELECT 'ä' < 'b' COLLATE de, 'ä' < 'b'"},
       "", "\n1|0\n", "", 0},
  });
}

TEST_F(ShellTest, SourcesAndClauses) {
  check({
      {"lines with a German sort",
       {"-c", "SELECT icu_load_collation('de_DE', 'de'); "
              "SELECT line FROM " + kWords + " WHERE line REGEXP '.*[lL].*' ORDER BY line COLLATE de"},
       "", "\nApfel\nÄpfel\nMueller\nMüller\nÖl\n", "", 0},
      {"byte order and LIMIT", {"-c", "SELECT line FROM " + kWords + " ORDER BY line DESC LIMIT 2"},
       "", "Öl\nÄpfel\n", "", 0},
      {"LIMIT keeps the input order", {"-c", "SELECT upper(line) FROM " + kWords + " LIMIT 2"},
       "", "ZUCKER\nÄPFEL\n", "", 0},
      {"FROM stdin, last line without a newline",
       {"-c", "SELECT line, lower(line) FROM stdin WHERE line LIKE '%a%'"},
       "Alpha\nBETA\nGamma", "Alpha|alpha\nBETA|beta\nGamma|gamma\n", "", 0},
      {"NULL and blob literals", {"-c", "SELECT NULL, X'C3A4', X'41' = 'A', upper(X'C3A4')"},
       "", "|ä|1|Ä\n", "", 0},
      {"ill-formed UTF-8 goes through", {"-c", "SELECT X'FF61', upper(X'FF61')"},
       "", "\xFF" "a|\xEF\xBF\xBD" "A\n", "", 0},
      {"separator, null and header",
       {"--header", "--separator", "\\t", "--null=(null)", "-c", "SELECT 1 AS one, NULL AS nothing, 'x'"},
       "", "one\tnothing\t'x'\n1\t(null)\tx\n", "", 0},
      {"script on stdin", {}, "SELECT 1;\nSELECT\n  2;", "1\n2\n", "", 0},
      {"script file with a failing statement", {kData + "/script.sql"},
       "", "STRASSE\nàéî|1\n", "Error: no such function: nosuch\n", 1},
      {"FROM stdin while stdin holds the script", {}, "SELECT line FROM stdin;", "",
       "Error: FROM stdin: standard input holds the SQL script; give the SQL with -c or in a file\n", 1},
  });
}

// What a new user types first, over the fixture word list.
TEST_F(ShellTest, FirstQueries) {
  const std::string names = "lines('" + kData + "/names.txt')";
  check({
      {"every column", {"-c", "SELECT * FROM " + kWords + " LIMIT 2"}, "", "Zucker\nÄpfel\n", "", 0},
      {"how many", {"-c", "SELECT count(*) FROM " + names + " WHERE line LIKE '%straße%'"}, "", "1\n", "", 0},
      {"arithmetic and concatenation", {"-c", "SELECT 1+1, 'a' || 'b', 10 % 4"}, "", "2|ab|2\n", "", 0},
      {"distinct", {"-c", "SELECT DISTINCT length(line) FROM " + kWords}, "", "6\n5\n2\n4\n7\n", "", 0},
      {"groups under a locale's rules",
       {"-c", "SELECT icu_load_collation('de_DE', 'größe', 'PRIMARY'); "
              "SELECT min(line) AS größe, count(*) FROM " + names + " GROUP BY line COLLATE größe"},
       "", "\nMULLER|4\nMueller|1\nSTRASSE|3\nApfel|3\n", "", 0},
      {"a byte-order mark before -c text", {"-c", "\xEF\xBB\xBFSELECT 'ok'"}, "", "ok\n", "", 0},
      {"a byte-order mark before a script on stdin", {}, "\xEF\xBB\xBFSELECT 'ok';", "ok\n", "", 0},
      {"CSV on standard input", {"-c", "SELECT b, count(*) FROM csv('-') GROUP BY b"}, "a,b\n1,x\n2,y\n3,x\n",
       "x|2\ny|1\n", "", 0},
  });
}

// Every column of a header is reachable by a name of its own, and * shows
// each column's own values.
TEST_F(ShellTest, RepeatedHeaderNames) {
  const std::string all = "SELECT * FROM csv('-')";
  check({
      {"a repeat", {"-c", all}, "a,a,b\n1,2,3\n", "1|2|3\n", "", 0},
      {"repeats in other cases", {"--header", "-c", all}, "Name,NAME,name\nx,y,z\n",
       "Name|NAME_2|name_3\nx|y|z\n", "", 0},
      {"an empty name beside the name it would get", {"--header", "-c", all}, "a,c3,\n1,2,3\n",
       "a|c3|c3_2\n1|2|3\n", "", 0},
      {"each by its name", {"-c", "SELECT name_3, NAME_2, Name FROM csv('-')"}, "Name,NAME,name\nx,y,z\n",
       "z|y|x\n", "", 0},
      {"a suffix past a header's own name", {"-c", "SELECT a_2, a_3 FROM csv('-')"}, "a,a,a_2\n1,2,3\n",
       "3|2\n", "", 0},
      {"tsv", {"--header", "-c", "SELECT * FROM tsv('-')"}, "x\tx\n1\t2\n", "x|x_2\n1|2\n", "", 0},
      {"json keys", {"--json", "-c", all}, "a,A\n1,2\n", "[{\"a\":\"1\",\"A_2\":\"2\"}]\n", "", 0},
  });
}

TEST_F(ShellTest, QuotedNamesNameTheirColumnsWithoutQuotes) {
  check({
      {"header", {"--header", "-c", "SELECT \"line\" FROM " + kWords + " LIMIT 1"}, "", "line\nZucker\n", "", 0},
      {"json key", {"--json", "-c", "SELECT \"line\" FROM " + kWords + " LIMIT 1"}, "",
       "[{\"line\":\"Zucker\"}]\n", "", 0},
      {"a doubled quote inside", {"--csv", "--header", "-c", "SELECT \"a\"\"b\" FROM csv('-')"}, "\"a\"\"b\"\n1\n",
       "\"a\"\"b\"\r\n1\r\n", "", 0},
      {"an expression keeps its text", {"--header", "-c", "SELECT \"line\" || '!' FROM " + kWords + " LIMIT 1"}, "",
       "\"line\" || '!'\nZucker!\n", "", 0},
  });
}

TEST_F(ShellTest, StandardInputGoesOn) {
  check({
      {"a later statement continues where the first stopped",
       {"-c", "SELECT line FROM stdin LIMIT 2; SELECT count(*), min(line) FROM stdin"}, "a\nb\nc\nd\ne", "a\nb\n3|c\n",
       "", 0},
      {"the failing row is named by its line", {"-c", "SELECT 10 / line FROM stdin"}, "5\n2\n0\n1\n", "2\n5\n",
       "Error: division by zero in '/' (line 3 of 'stdin')\n", 1},
      {"a detected encoding named by its charset name", {"-c", "SELECT count(*), length(line) FROM stdin(encoding => 'auto')"},
       [] {
         std::string text;  // これは日本語の文章です。 in Shift_JIS, 20 times
         for (int i = 0; i < 20; ++i) text += "\x82\xB1\x82\xEA\x82\xCD\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x95\xB6\x8F\xCD\x82\xC5\x82\xB7\x81\x42";
         return text + "\n";
       }(),
       "1|240\n", "'stdin': encoding Shift_JIS detected (confidence 100%)\n", 0},
      {"a CSV field out of the integer range", {"-c", "SELECT x + 0 FROM csv('-')"}, "x\n1\n9223372036854775808\n",
       "1\n", "Error: '+': '9223372036854775808' is out of the integer range (line 3 of 'stdin')\n", 1},
  });
}

// A path that names standard input is standard input, the one stream that
// goes on where the statement before stopped, for lines(), csv() and tsv():
// whether standard input is a file (as here) or a pipe (below).
TEST_F(ShellTest, PathsToStandardInputAreStandardInput) {
  const std::string in = dir_ + "/in";  // what standard input is redirected from
  auto first = [](const std::string &path) { return "SELECT line FROM lines('" + path + "') LIMIT 1"; };
  check({
      {"/dev/stdin", {"-c", first("/dev/stdin"), "-c", first("/dev/stdin")}, "1\n2\n3\n", "1\n2\n", "", 0},
      {"/proc/self/fd/0", {"-c", first("/proc/self/fd/0"), "-c", first("/proc/self/fd/0")}, "1\n2\n3\n",
       "1\n2\n", "", 0},
      {"/dev/fd/0 after '-'", {"-c", first("-"), "-c", first("/dev/fd/0")}, "1\n2\n3\n", "1\n2\n", "", 0},
      {"the redirected file by its name", {"-c", first(in) + "; " + first(in) + "; SELECT count(*) FROM stdin"},
       "1\n2\n3\n4\n", "1\n2\n2\n", "", 0},
      {"csv() then stdin", {"-c", "SELECT a FROM csv('/dev/stdin') LIMIT 1; SELECT line FROM stdin"},
       "a,b\n1,2\n3,4\n", "1\n3,4\n", "", 0},
      {"tsv()", {"-c", "SELECT b FROM tsv('/dev/fd/0')"}, "a\tb\n1\t2\n", "2\n", "", 0},
      {"a script on standard input cannot read it as data", {}, "SELECT line FROM lines('/dev/stdin');\n", "",
       "Error: FROM stdin: standard input holds the SQL script; give the SQL with -c or in a file\n", 1},
      {"a script on standard input reads its own file by name", {},
       "SELECT count(*) FROM lines('" + in + "');\n", "1\n", "", 0},
      {"another file stays a file", {"-c", "SELECT count(*) FROM lines('" + kData + "/words.txt') WHERE 0"},
       "1\n", "0\n", "", 0},
  });
  // Through a pipe, with the workers reading ahead of a scan if they could.
  for (const char *threads : {"1", "4", "8"}) {
    for (const char *path : {"/dev/stdin", "/proc/self/fd/0", "/dev/fd/0", "-"}) {
      SCOPED_TRACE(std::string(path) + " --threads " + threads);
      const Outcome r = run_piped("seq 1 200000", {"--threads", threads, "-c", first(path), "-c", first(path),
                                                   "-c", "SELECT count(*) FROM lines('" + std::string(path) + "')"});
      EXPECT_EQ(r.out, "1\n2\n199998\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }
}

TEST_F(ShellTest, SourceErrorsNameThePath) {
  check({
      {"a directory", {"-c", "SELECT count(*) FROM lines('" + kData + "')"}, "", "",
       "Error: cannot read '" + kData + "': Is a directory\n", 1},
      {"a malformed CSV record after the good ones",
       {"-c", "SELECT a FROM csv('" + kData + "/extra.csv')"}, "", "1\n",
       "Error: a record of 3 fields, more than the 2 columns (line 3 of '" + kData + "/extra.csv')\n", 1},
      {"overflow", {"-c", "SELECT sum(9223372036854775807) FROM " + kWords}, "", "",
       "Error: integer overflow in sum() (line 2 of '" + kData + "/words.txt')\n", 1},
  });
}

TEST_F(ShellTest, ErrorsAndExitStatus) {
  check({
      {"parse error names the position", {"-c", "SELECT 1;\nSELECT upper('a' FROM stdin"},
       "", "1\n", "Error: near \"FROM\" at line 2, column 18: expected ',' or ')' in the argument list\n", 1},
      {"remaining statements still run", {"-c", "SELECT nosuch(); SELECT 'after'"},
       "", "after\n", "Error: no such function: nosuch\n", 1},
      {"wrong argument count", {"-c", "SELECT upper('a', 'b', 'c')"},
       "", "", "Error: wrong number of arguments to function upper(): 3 given, it takes 1 or 2\n", 1},
      {"module error", {"-c", "SELECT icu_load_collation('en', 'x', 'quaternary')"},
       "", "",
       "Error: unknown collation strength \"quaternary\" - should be one of: PRIMARY SECONDARY "
       "TERTIARY DEFAULT QUARTERNARY IDENTICAL\n", 1},
      {"unreadable input file", {"-c", "SELECT line FROM lines('" + kData + "/missing.txt')"},
       "", "", "Error: cannot open '" + kData + "/missing.txt': No such file or directory\n", 1},
      {"script file missing", {kData + "/missing.sql"},
       "", "", "Error: cannot open '" + kData + "/missing.sql': No such file or directory\n", 2},
      {"unknown option", {"--frobnicate"}, "", "", "Error: unknown option --frobnicate (see --help)\n", 2},
      {"option without its value", {"--separator"}, "", "", "Error: option --separator needs a value\n", 2},
      {"no thread count", {"--threads", "0", "-c", "SELECT 1"}, "", "",
       "Error: --threads needs a count from 1 to 1024, not '0'\n", 2},
      {"-c and a file", {"-c", "SELECT 1", "x.sql"}, "", "",
       "Error: give either -c SQL or a script file, not both\n", 2},
      {"empty script", {"-c", " ;; -- nothing\n"}, "", "", "", 0},
  });
}

// By default the shell starts a worker for each CPU it may run on, as
// taskset leaves them, not for each the machine has; --threads still wins.
// The process's own thread count shows the workers (one thread alone runs
// without any).
TEST_F(ShellTest, DefaultThreadsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> mine;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) mine.push_back(cpu);
  }
  const std::string threads = "SELECT line FROM lines('/proc/self/status') WHERE line LIKE 'Threads:%'";
  const struct {
    size_t cpus;
    std::vector<std::string> args;
    const char *out;
  } cases[] = {
      {1, {"-c", threads}, "Threads:\t1\n"},
      {2, {"-c", threads}, "Threads:\t3\n"},
      {3, {"-c", threads}, "Threads:\t4\n"},
      {2, {"--threads", "5", "-c", threads}, "Threads:\t6\n"},
  };
  for (const auto &c : cases) {
    if (c.cpus > mine.size()) continue;
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, " + c.args[0]);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < c.cpus; ++i) CPU_SET(mine[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);  // the shell inherits it
    const Outcome r = run(c.args);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(ShellTest, ModuleMissingIsNamed) {
  Outcome r = run({"--module", "/nonexistent/libtabulon3_icu.so", "-c", "SELECT 1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("/nonexistent/libtabulon3_icu.so"), std::string::npos) << r.err;
}

TEST_F(ShellTest, Help) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: tabulon-icu", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

// Hostile scripts end with an error, never a crash.
TEST_F(ShellTest, MalformedInputDoesNotCrash) {
  const struct {
    const char *name;
    std::string sql;
  } rows[] = {
      {"deep parentheses", "SELECT " + std::string(200000, '(') + "1"},
      {"deep NOT", [] {
         std::string s = "SELECT ";
         for (int i = 0; i < 100000; ++i) s += "NOT ";
         return s + "1";
       }()},
      {"NUL and stray bytes", std::string("SELECT \0\xFF\xC3 'a", 13)},
      {"lone quote", "'"},
      {"huge integer", "SELECT 99999999999999999999999999999"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = run({}, row.sql);
    EXPECT_LT(r.status, 128) << r.err;
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err.substr(0, 200);
  }
}

size_t count(const std::string &text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ShellTest, OutputModeFlags) {
  const std::string row = "SELECT 'a,b' AS x, NULL AS y, 3 AS z";
  check({
      {"--csv with the header", {"--csv", "--header", "-c", row}, "", "x,y,z\r\n\"a,b\",,3\r\n", "", 0},
      {"--mode tsv", {"--mode", "tsv", "-c", "SELECT 'a\tb', 'c'"}, "", "\"a\tb\"\tc\n", "", 0},
      {"--json", {"--json", "-c", row}, "", "[{\"x\":\"a,b\",\"y\":null,\"z\":3}]\n", "", 0},
      {"--mode=ndjson over two rows", {"--mode=ndjson", "-c", "SELECT line FROM " + kWords + " LIMIT 2"}, "",
       "{\"line\":\"Zucker\"}\n{\"line\":\"Äpfel\"}\n", "", 0},
      {"--table",
       {"--table", "-c", "SELECT 'Öl' AS word, 2 AS n"},
       "",
       "┌──────┬───┐\n"
       "│ word │ n │\n"
       "├──────┼───┤\n"
       "│ Öl   │ 2 │\n"
       "└──────┴───┘\n",
       "", 0},
      {"--table cut to --max-width",
       {"--table", "--max-width", "12", "-c", "SELECT 'Donaudampfschiff' AS word"},
       "",
       "┌──────────┐\n"
       "│ word     │\n"
       "├──────────┤\n"
       "│ Donauda… │\n"
       "└──────────┘\n",
       "", 0},
      {"--mode markdown", {"--mode", "markdown", "-c", "SELECT 'a|b' AS x"}, "", "| x    |\n| ---- |\n| a\\|b |\n",
       "", 0},
      {"markdown escapes markup", {"--markdown", "-c", "SELECT 'x\\|y *z*' AS a_b"}, "",
       "| a\\_b         |\n| ------------ |\n| x\\\\\\|y \\*z\\* |\n", "", 0},
      {"--null in csv", {"--csv", "--null", "NA", "-c", "SELECT NULL, ''"}, "", "NA,\"\"\r\n", "", 0},
      {"the last mode given wins", {"--json", "--mode", "list", "-c", row}, "", "a,b||3\n", "", 0},
      {"an unknown mode", {"--mode", "xml", "-c", "SELECT 1"}, "", "",
       "Error: unknown mode 'xml'; the modes are: list, csv, tsv, json, ndjson, table, markdown\n", 2},
      {"a width that is not a number", {"--max-width", "wide"}, "", "",
       "Error: --max-width takes a number of cells, not 'wide'\n", 2},
  });
}

TEST_F(ShellTest, CommandLineFlags) {
  check({
      {"several -c run in their order", {"-c", "SELECT 1", "-c", "SELECT 2; SELECT 3"}, "", "1\n2\n3\n", "", 0},
      {"a failing -c does not stop the next", {"-c", "SELECT nosuch()", "-c", "SELECT 2"}, "", "2\n",
       "Error: no such function: nosuch\n", 1},
      {"--no-progress is accepted", {"--no-progress", "-c", "SELECT 1"}, "", "1\n", "", 0},
  });
  Outcome v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("tabulon-icu ", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("(ICU "), std::string::npos) << v.out;

  Outcome t = run({"--timer", "-c", "SELECT 1; SELECT 2"});
  EXPECT_EQ(t.out, "1\n2\n");
  EXPECT_EQ(count(t.err, "Time: "), 2u) << t.err;
  EXPECT_EQ(t.err.back(), '\n') << t.err;
}

// Dot commands in a script on standard input: they take effect for the
// statements after them, at the start of a line where no statement is pending.
TEST_F(ShellTest, DotCommands) {
  const std::string inner = dir_ + "/inner.sql";
  {
    std::ofstream f(inner);
    f << ".mode csv\nSELECT 'in,ner';\n";
  }
  check({
      {"mode, headers, separator, nullvalue",
       {},
       ".headers on\n.separator ;\n.nullvalue -\nSELECT 1 AS a, NULL AS b;\n.mode json\nSELECT 2 AS a;\n",
       "a;b\n1;-\n[{\"a\":2}]\n", "", 0},
      {"a tab as the separator", {}, ".separator \\t\nSELECT 1, 2;\n", "1\t2\n", "", 0},
      {"a quoted null text", {}, ".nullvalue '(no value)'\nSELECT NULL;\n", "(no value)\n", "", 0},
      {".mode alone names the mode", {}, ".mode table\n.mode\n", "table\n", "", 0},
      {".read runs a file, its mode stays", {}, ".read " + inner + "\nSELECT 'after';\n",
       "\"in,ner\"\r\nafter\r\n", "", 0},
      {".read of a missing file", {}, ".read " + dir_ + "/none.sql\nSELECT 1;\n", "1\n",
       "Error: cannot open '" + dir_ + "/none.sql': No such file or directory\n", 1},
      {".quit ends the run", {}, "SELECT 1;\n.quit\nSELECT 2;\n", "1\n", "", 0},
      {".exit as well", {"-c", "SELECT 1;\n.exit\nSELECT 2"}, "", "1\n", "", 0},
      {"memory limit and temporary directory",
       {"--memory-limit", "2MiB", "--temp-directory", "/var/tmp"},
       ".memory_limit\n.memory_limit 64MB\n.memory_limit\n.memory_limit lots\n.temp_directory\n", "2.1 MB\n64.0 MB\n/var/tmp\n",
       "Error: invalid memory size 'lots': give a number with a unit (KB, MB, GB, KiB, MiB, GiB) or a percentage\n", 1},
      {"an unknown command lists the known ones", {}, ".frob\nSELECT 1;\n", "1\n",
       "Error: unknown command '.frob'; the commands are: .exit .headers .help .memory_limit .mode .nullvalue "
       ".quit .read .separator .temp_directory .timer\n",
       1},
      {"wrong arguments", {}, ".headers maybe\n.mode\t\n.mode xml\n", "list\n",
       "Error: usage: .headers on|off\n"
       "Error: unknown mode 'xml'; the modes are: list, csv, tsv, json, ndjson, table, markdown\n",
       1},
      {"a '.' line inside a literal or a comment is SQL", {}, "SELECT 'a\n.mode csv\nb', 1\n/*\n.quit\n*/;\n",
       "a\n.mode csv\nb|1\n", "", 0},
      {"positions after a command are those of the script", {}, ".mode list\nSELECT 1;\nSELECT (;\n", "1\n",
       "Error: near \";\" at line 3, column 9: expected an expression\n", 1},
  });
  std::remove(inner.c_str());
  Outcome help = run({}, ".help\n");
  EXPECT_EQ(help.status, 0);
  for (const char *name : {".help", ".mode MODE", ".headers on|off", ".separator SEP", ".nullvalue TEXT",
                           ".timer on|off", ".read FILE", ".quit", ".exit"}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name << " in " << help.out;
  }
}

// A byte-order mark opens a script text as an editor saves it: it is skipped
// once, before the first line, wherever the text comes from, so that a dot
// command there is a command. One later on is text.
TEST_F(ShellTest, ByteOrderMarkBeforeACommand) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string script = bom + ".mode csv\nSELECT 1 AS one, 2 AS two;\nSELECT 3;\n";
  const std::string file = dir_ + "/bom.sql";
  {
    std::ofstream f(file, std::ios::binary);
    f << script;
  }
  const std::string ran = "1,2\r\n3\r\n";
  check({
      {"a script file", {file}, "", ran, "", 0},
      {"a script on standard input", {}, script, ran, "", 0},
      {"'-'", {"-"}, script, ran, "", 0},
      {"-c", {"-c", script}, "", ran, "", 0},
      {"each -c", {"-c", bom + ".mode csv", "-c", bom + ".headers on\nSELECT 1 AS one"}, "", "one\r\n1\r\n", "", 0},
      {".read", {"-c", ".read " + file}, "", ran, "", 0},
      {".read with a mark of its own, after one", {"-c", bom + ".read " + file + "\nSELECT 4"}, "", ran + "4\r\n",
       "", 0},
      {"a mark before SQL", {"-c", bom + "SELECT 5;\n.mode csv\nSELECT 6"}, "", "5\n6\r\n", "", 0},
      {"only a mark", {"-c", bom}, "", "", "", 0},
      {"a second mark is not skipped", {"-c", bom + bom + ".mode csv"}, "", "",
       "Error: near \"" + bom + "\" at line 1, column 1: unrecognized token\n", 1},
      {"a mark on a later line is not skipped", {"-c", "SELECT 1;\n" + bom + ".mode csv\nSELECT 2"}, "", "1\n",
       "Error: near \"" + bom + "\" at line 2, column 1: unrecognized token\n", 1},
  });
  std::remove(file.c_str());
}

// What csv() reads back from the shell's CSV is the rows that were written:
// written again, they give the same bytes.
TEST_F(ShellTest, CsvRoundTrip) {
  const std::string first = dir_ + "/first.csv";
  const std::string awkward[] = {
      "SELECT line, line || ',' AS comma, '\"' || line || '\"' AS quoted, line || X'0D0A' || line AS crlf, "
      "X'0A' || line AS lf, X'09' || line AS tab, '' AS empty, ' ' || line || ' ' AS blanks, length(line) AS n "
      "FROM " + kWords,
      "SELECT X'FF41' AS bad, 'a\"\"b' AS doubled, ',' AS lone, '\"' AS quote, X'0D' AS cr, '中文' AS cjk",
      "SELECT '' AS lone",  // a record of one empty field is not a blank line
  };
  for (const std::string &sql : awkward) {
    SCOPED_TRACE(sql);
    Outcome written = run({"--csv", "--header", "-c", sql});
    ASSERT_EQ(written.status, 0) << written.err;
    {
      std::ofstream f(first, std::ios::binary);
      f << written.out;
    }
    Outcome again = run({"--csv", "--header", "-c", "SELECT * FROM csv('" + first + "')"});
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, written.out);
  }
  std::remove(first.c_str());
}

// Ctrl-C during a -c run ends it as the signal does.
TEST_F(ShellTest, InterruptEndsACommandRun) {
  std::vector<std::string> all = {kShell, "-c", "SELECT count(*) FROM lines('/dev/urandom')"};
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kShell.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  usleep(300 * 1000);
  kill(pid, SIGINT);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT) << wstatus;
}

// Ctrl-C while a sort spills, endlessly, to its temporary directory: each
// file is unlinked as soon as it is made (with the signal held off until
// then), so none is left after the signal.
TEST_F(ShellTest, InterruptDuringASpillLeavesNoFile) {
  const std::string spill = dir_ + "/spill";
  ASSERT_EQ(mkdir(spill.c_str(), 0700), 0);
  std::vector<std::string> all = {kShell, "--threads", "1", "--memory-limit", "64KB", "--temp-directory", spill,
                                  "-c", "SELECT line FROM lines('/dev/urandom') ORDER BY line"};
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kShell.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  auto entries = [&] {
    size_t n = 0;
    if (DIR *d = opendir(spill.c_str())) {
      while (const dirent *e = readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
      closedir(d);
    }
    return n;
  };
  usleep(500 * 1000);
  kill(pid, SIGINT);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT) << wstatus;
  EXPECT_EQ(entries(), 0u) << "a spill file was left behind";
  rmdir(spill.c_str());
}

// At a terminal the shell prompts, keeps reading until a ';', runs what is
// complete, and runs an unfinished last statement at the end of input.
TEST_F(ShellTest, InteractivePrompt) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("HOME", dir_.c_str(), 1);  // the history file goes there
    execl(kShell.c_str(), kShell.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string out;
  // Reads what the shell wrote until want() holds, the terminal closes or
  // ten seconds pass.
  auto read_until = [&](auto want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!want() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return;  // EIO once the shell has exited
      out.append(buf, static_cast<size_t>(n));
    }
  };
  const char *const lines[] = {"SELECT upper('a'),\r", "  lower('B'); SELECT 'x\r", "y';\r",
                               "SELECT nosuch();\r", "SELECT 1\r"};
  read_until([&] { return count(out, "> ") == 1; });
  for (const char *line : lines) {
    const size_t prompts = count(out, "> ");
    ASSERT_EQ(write(master, line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
    read_until([&] { return count(out, "> ") > prompts; });
  }
  ASSERT_EQ(write(master, "\x04", 1), 1);
  read_until([] { return false; });
  int wstatus = 0;
  if (waitpid(pid, &wstatus, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  }
  close(master);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << out;  // one statement failed, which the user saw
  EXPECT_EQ(count(out, "tabulon> "), 3u) << out;
  EXPECT_EQ(count(out, "...> "), 3u) << out;
  // The terminal turns each newline into CR LF.
  for (const char *want : {"A|b\r\n", "x\r\ny\r\n", "Error: no such function: nosuch\r\n", "\r\n1\r\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
  }
}

}  // namespace

namespace {

// The shell at a pseudo-terminal, driven as a user types.
class PtyShell {
 public:
  // False when no pseudo-terminal can be had.
  bool start(const std::string &home, bool progress = false) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      if (progress) {
        // One thread: the statement that shows the line must run past a
        // second, which the pool would cut short.
        execl(kShell.c_str(), kShell.c_str(), "--threads", "1", static_cast<char *>(nullptr));
      } else {
        execl(kShell.c_str(), kShell.c_str(), "--no-progress", static_cast<char *>(nullptr));
      }
      _exit(127);
    }
    return true;
  }
  ~PtyShell() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  void type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads until `what` has appeared `times` times in all that was written,
  // the terminal closes or ten seconds pass; answers whether it appeared.
  bool wait_for(std::string_view what, size_t times = 1) {
    return wait_until([&] { return count(out_, what) >= times; });
  }
  // The same for `then` after the last `what`.
  bool wait_for_then(std::string_view what, std::string_view then) {
    return wait_until([&] {
      const size_t at = out_.rfind(what);
      return at != std::string::npos && out_.find(then, at + what.size()) != std::string::npos;
    });
  }
  // The exit status after Ctrl-D, or -1.
  int finish() {
    type("\x04");
    wait_until([] { return false; });
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(10000);
    }
    exited_ = true;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  const std::string &out() const { return out_; }

 private:
  template <typename Done>
  bool wait_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the shell has exited
      out_.append(buf, static_cast<size_t>(n));
    }
    return done();
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string out_;
};

}  // namespace

// The prompt as a user drives it: dot commands, Ctrl-C on a half-typed line
// and during a statement that would not end, FROM stdin refused.
TEST_F(ShellTest, PromptCommandsAndCtrlC) {
  PtyShell shell;
  if (!shell.start(dir_)) GTEST_SKIP() << "no pseudo-terminal can be opened here: " << std::strerror(errno);
  const char *prompt = "tabulon> ";
  ASSERT_TRUE(shell.wait_for(prompt, 1)) << shell.out();
  const struct {
    const char *keys;
    const char *shows;  // what must follow on the screen
  } steps[] = {
      {".mode tsv\r.headers on\rSELECT 'a b' AS x, 1 AS n;\r", "x\tn\r\na b\t1\r\n"},
      {".nullvalue none\r.mode csv\rSELECT NULL AS v;\r", "v\r\r\nnone\r\r\n"},
      {".bogus\r", "Error: unknown command '.bogus'; the commands are: .exit"},
      {".mode list\r.headers off\rSELECT 'half typed", ""},
      {"\x03", "^C"},
      {"SELECT 'fresh';\r", "fresh\r\n"},
      {"SELECT line FROM stdin;\r", "Error: FROM stdin: standard input is the terminal"},
      {"SELECT count(*) FROM lines('/dev/urandom');\r", ""},
      {"\x03", "Error: interrupted\r\n"},
      {"SELECT 'still connected';\r", "still connected\r\n"},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.keys);
    if (std::string_view(step.keys) == "\x03") usleep(200 * 1000);  // let the statement start
    shell.type(step.keys);
    if (*step.shows != '\0') {
      EXPECT_TRUE(shell.wait_for_then(step.shows, prompt)) << shell.out();
    }
  }
  EXPECT_EQ(count(shell.out(), "half typed\r\n"), 0u) << shell.out();
  // Two commands and two statements failed at the prompt: the session did not.
  EXPECT_EQ(shell.finish(), 0) << shell.out();
  // Each statement is one entry of the history, also one typed over lines.
  const std::string history = slurp(dir_ + "/.tabulon_icu_history");
  std::remove((dir_ + "/.tabulon_icu_history").c_str());
  EXPECT_NE(history.find("SELECT 'fresh';\n"), std::string::npos) << history;
  EXPECT_NE(history.find(".mode tsv\n"), std::string::npos) << history;
}

// The history outlives the session: a statement typed over two lines comes
// back whole with one Up after a restart, and a file of one entry per line,
// as older shells wrote it, still reads as that.
TEST_F(ShellTest, HistoryAcrossSessions) {
  const std::string file = dir_ + "/.tabulon_icu_history";
  {
    std::ofstream f(file, std::ios::binary);
    f << "SELECT 'old one';\nSELECT 'old two';\n";
  }
  const char *prompt = "tabulon> ";
  {
    PtyShell shell;
    if (!shell.start(dir_)) GTEST_SKIP() << "no pseudo-terminal can be opened here: " << std::strerror(errno);
    ASSERT_TRUE(shell.wait_for(prompt)) << shell.out();
    shell.type("SELECT 'two',\r");
    ASSERT_TRUE(shell.wait_for("...> ")) << shell.out();
    shell.type("'lines';\r");
    ASSERT_TRUE(shell.wait_for_then("two|lines\r\n", prompt)) << shell.out();
    EXPECT_EQ(shell.finish(), 0) << shell.out();
  }
  PtyShell shell;
  ASSERT_TRUE(shell.start(dir_));
  ASSERT_TRUE(shell.wait_for(prompt)) << shell.out();
  const struct {
    const char *keys;
    const char *shows;  // the output that follows
  } steps[] = {
      {"\x1b[A\r", "two|lines\r\n"},
      // The entry just run, the one before it, then the older file's.
      {"\x1b[A\x1b[A\x1b[A\r", "old two\r\n"},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.shows);
    const size_t prompts = count(shell.out(), prompt);
    shell.type(step.keys);
    ASSERT_TRUE(shell.wait_for(prompt, prompts + 1)) << shell.out();
    EXPECT_NE(shell.out().find(step.shows), std::string::npos) << shell.out();
  }
  EXPECT_EQ(shell.finish(), 0) << shell.out();
  EXPECT_EQ(count(shell.out(), "Error"), 0u) << shell.out();
}

// A statement over a large file that runs past a second shows its progress
// on the terminal, and takes it off again before the result.
TEST_F(ShellTest, ProgressLineAtATerminal) {
  const std::string big = dir_ + "/big.txt";
  {
    std::ofstream f(big, std::ios::binary);
    std::string block;
    for (int i = 0; i < 100000; ++i) block += "word" + std::to_string(i * 7919 % 1000003) + " stra\xC3\x9F" "e\n";
    for (int copy = 0; copy < 40; ++copy) f << block;
  }
  PtyShell shell;
  if (!shell.start(dir_, true)) {
    std::remove(big.c_str());
    GTEST_SKIP() << "no pseudo-terminal can be opened here: " << std::strerror(errno);
  }
  ASSERT_TRUE(shell.wait_for("tabulon> ")) << shell.out();
  const auto start = std::chrono::steady_clock::now();
  shell.type("SELECT count(*) FROM lines('" + big + "') WHERE line REGEXP '.*9.*9.*9.*x';\r");
  ASSERT_TRUE(shell.wait_for("tabulon> ", 2)) << shell.out();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::remove(big.c_str());
  const std::string &out = shell.out();
  const size_t drawn = out.find("% read, ");
  if (drawn == std::string::npos && seconds < 1.5) {
    GTEST_SKIP() << "the statement took " << seconds << " s here, too short for a progress line";
  }
  ASSERT_NE(drawn, std::string::npos) << out;
  EXPECT_NE(out.find(" rows, ", drawn), std::string::npos) << out;
  // Erased before the result is printed.
  const size_t erased = out.find("\r\x1b[K", drawn);
  ASSERT_NE(erased, std::string::npos) << out;
  const size_t result = out.rfind("0\r\n");
  EXPECT_LT(erased, result) << out;
  EXPECT_EQ(out.find("% read, ", result), std::string::npos) << out;
  EXPECT_EQ(shell.finish(), 0) << out;
  std::remove((dir_ + "/.tabulon_icu_history").c_str());
}
