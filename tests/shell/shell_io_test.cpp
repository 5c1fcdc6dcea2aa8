// The shell's inputs and output when they fail: a script it cannot read is an
// error naming the path and the reason with exit status 2; a failed write to
// standard output is an error with exit status 1; a reader that goes away
// ends the run quietly, as by SIGPIPE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const std::string kShell = TABULON_ICU_SHELL;

struct Outcome {
  std::string err;
  int status = -1;  // exit status; 128 + signal when killed by one
};

std::string read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int status_of(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

class ShellIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string stem = "/tmp/tabulon-shell-io-" + std::to_string(getpid());
    err_ = stem + ".err";
    lines_ = stem + ".txt";
    // Many lines, so that the rows outgrow any output buffer.
    std::ofstream out(lines_);
    for (int i = 0; i < 200000; i++) out << "line " << i << "\n";
  }
  void TearDown() override {
    std::remove(err_.c_str());
    std::remove(lines_.c_str());
  }
  std::string many_lines() const { return lines_; }

  // Runs the shell with standard input from stdinPath and standard output to
  // stdoutPath, or (stdoutFd >= 0) to that descriptor.
  Outcome run(const std::vector<std::string> &args, const std::string &stdinPath,
              const std::string &stdoutPath, int stdoutFd = -1, bool ignoreSigpipe = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGPIPE);
    // Whether SIGPIPE reaches the shell as its default or as ignored.
    struct sigaction old {};
    struct sigaction ign {};
    ign.sa_handler = ignoreSigpipe ? SIG_IGN : SIG_DFL;
    sigaction(SIGPIPE, &ign, &old);
    posix_spawnattr_setsigdefault(&attr, &sigs);
    posix_spawnattr_setflags(&attr, ignoreSigpipe ? 0 : POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> all = {kShell};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kShell.c_str(), &actions, &attr, argv.data(), environ);
    sigaction(SIGPIPE, &old, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    Outcome o;
    if (rc != 0) return o;
    if (stdoutFd >= 0) close(stdoutFd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = status_of(wstatus);
    o.err = read_whole(err_);
    return o;
  }

  std::string err_;
  std::string lines_;
};

TEST_F(ShellIoTest, UnreadableScriptsAndOutputsFailLoudly) {
  const std::string rows = "SELECT line FROM lines('" + many_lines() + "');";
  struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string stdinPath;
    std::string stdoutPath;
    std::string err;
    int status;
  } table[] = {
      {"script is a directory", {"/tmp"}, "/dev/null", "/dev/null",
       "Error: cannot read '/tmp': Is a directory\n", 2},
      {"script fails to read part way", {"/proc/self/mem"}, "/dev/null", "/dev/null",
       "Error: cannot read '/proc/self/mem': Input/output error\n", 2},
      {"script is missing", {"/nonexistent/x.sql"}, "/dev/null", "/dev/null",
       "Error: cannot open '/nonexistent/x.sql': No such file or directory\n", 2},
      {"script on standard input is a directory", {}, "/tmp", "/dev/null",
       "Error: cannot read standard input: Is a directory\n", 2},
      {"standard input named by -", {"-"}, "/tmp", "/dev/null",
       "Error: cannot read standard input: Is a directory\n", 2},
      {"standard output is full", {"-c", rows}, "/dev/null", "/dev/full",
       "Error: cannot write to standard output: No space left on device\n", 1},
      {"standard output is full, few rows", {"-c", "SELECT 'a';"}, "/dev/null", "/dev/full",
       "Error: cannot write to standard output: No space left on device\n", 1},
      {"help to a full standard output", {"--help"}, "/dev/null", "/dev/full",
       "Error: cannot write to standard output: No space left on device\n", 1},
  };
  for (const Row &row : table) {
    const Outcome o = run(row.args, row.stdinPath, row.stdoutPath);
    EXPECT_EQ(o.err, row.err) << row.name;
    EXPECT_EQ(o.status, row.status) << row.name;
  }
}

// The reader of a pipe closes it after nothing: the shell ends at its next
// write, saying nothing, whether SIGPIPE reaches it or is ignored.
TEST_F(ShellIoTest, ClosedPipeEndsTheRunQuietly) {
  for (bool ignored : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    const Outcome o = run({"-c", "SELECT line FROM lines('" + many_lines() + "');"}, "/dev/null",
                          "", fds[1], ignored);
    EXPECT_EQ(o.err, "") << (ignored ? "SIGPIPE ignored" : "SIGPIPE default");
    EXPECT_EQ(o.status, 128 + SIGPIPE) << (ignored ? "SIGPIPE ignored" : "SIGPIPE default");
  }
}

}  // namespace
