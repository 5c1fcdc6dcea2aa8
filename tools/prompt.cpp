#include "prompt.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sql/parse/lexer.h"
#include "sql/exec/pipeline/statement_control.h"

#ifdef TABULON_HAVE_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace tabulon::shell {
namespace {

const char kPrompt[] = "tabulon> ";
const char kMore[] = "    ...> ";

void on_interrupt(int) { sql::request_interrupt(); }

// SIGINT asks the statement to stop and interrupts a read at the prompt
// (no SA_RESTART), instead of ending the process.
void catch_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
}

bool only_blank(const std::string &s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

enum class Read { Line, Interrupted, End };

#ifdef TABULON_HAVE_READLINE

// readline's callback interface, so that the wait for a key is ours and a
// Ctrl-C that interrupts it can drop the line.
std::string *g_line = nullptr;
bool g_gotLine = false;
bool g_end = false;

void on_line(char *text) {
  rl_callback_handler_remove();
  if (text == nullptr) {
    g_end = true;
    return;
  }
  *g_line = text;
  std::free(text);
  g_gotLine = true;
}

Read read_line(const char *prompt, std::string *line) {
  g_line = line;
  g_gotLine = false;
  g_end = false;
  rl_callback_handler_install(prompt, on_line);
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = poll(&p, 1, -1);
    if (r < 0 && errno != EINTR) {
      rl_callback_handler_remove();
      return Read::End;
    }
    if (sql::take_interrupt()) {
      rl_free_line_state();
      rl_callback_sigcleanup();
      rl_replace_line("", 0);
      rl_callback_handler_remove();
      std::fputs("^C\n", stdout);
      std::fflush(stdout);
      return Read::Interrupted;
    }
    if (r <= 0) continue;
    rl_callback_read_char();
    if (g_gotLine) return Read::Line;
    if (g_end) return Read::End;
  }
}

void remember(const std::string &entry) { add_history(entry.c_str()); }

#else

Read read_line(const char *prompt, std::string *line) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  line->clear();
  for (;;) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (sql::take_interrupt()) {
      std::fputs("\n", stdout);
      return Read::Interrupted;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line->empty() ? Read::End : Read::Line;
    if (c == '\n') return Read::Line;
    line->push_back(c);
  }
}

void remember(const std::string &) {}

#endif

#ifdef TABULON_HAVE_READLINE

// A line "#<digits>": the time stamp that starts an entry in the file.
bool is_time_stamp(std::string_view line) {
  return line.size() > 1 && line[0] == '#' &&
         line.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// The history file as entries: each starts at a time stamp line and runs to
// the next, so that a statement typed over several lines stays one. Lines
// before the first stamp (all of a file written before entries were stamped)
// are an entry each.
void load_history(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "re");
  if (!f) return;
  std::string text;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  std::string stamp, entry;
  size_t lines = 0;  // of the entry after stamp
  auto flush = [&] {
    if (lines > 0) {
      add_history(entry.c_str());
      add_history_time(stamp.c_str());
    }
    entry.clear();
    lines = 0;
  };
  for (size_t at = 0; at < text.size();) {
    const size_t eol = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (is_time_stamp(line)) {
      flush();
      stamp = line;
    } else if (!stamp.empty()) {
      if (lines++ > 0) entry += '\n';
      entry += line;
    } else if (!line.empty()) {
      add_history(line.c_str());
    }
  }
  flush();
}

#endif

// The history file in the user's home, read at the start and written at the
// end, each entry after a time stamp line.
class History {
 public:
  History() {
#ifdef TABULON_HAVE_READLINE
    rl_catch_signals = 0;  // SIGINT is ours
    history_comment_char = '#';  // add_history stamps each entry "#<seconds>"
    history_write_timestamps = 1;
    if (const char *home = std::getenv("HOME")) {
      path_ = std::string(home) + "/.tabulon_icu_history";
      load_history(path_);
    }
#endif
  }
  ~History() {
#ifdef TABULON_HAVE_READLINE
    if (!path_.empty()) write_history(path_.c_str());
#endif
  }

 private:
  std::string path_;
};

}  // namespace

int run_prompt(ScriptRunner &runner) {
  std::printf("tabulon-icu: end each statement with ';', .help lists the commands, Ctrl-D leaves.\n");
  std::fflush(stdout);
  catch_interrupts();
  History history;
  std::string pending;  // a statement typed so far, over one or more lines
  std::string line;
  for (;;) {
    const Read r = read_line(pending.empty() ? kPrompt : kMore, &line);
    if (r == Read::Interrupted) {
      pending.clear();
      continue;
    }
    if (r == Read::End) {
      std::printf("\n");
      std::fflush(stdout);
      if (!only_blank(pending)) runner.run_sql(pending);
      break;
    }
    if (pending.empty() && is_command_line(line)) {
      remember(line);
      // False for .quit, or for a statement of a .read file stopped by Ctrl-C.
      if (!runner.run_command(line) && !runner.take_interrupted()) break;
      continue;
    }
    if (!pending.empty()) pending += '\n';
    pending += line;
    const size_t n = sql::complete_prefix(pending);
    if (n == 0) continue;
    // A statement typed over several lines is one entry of the history.
    remember(pending.substr(0, n));
    const bool go_on = runner.run_sql(std::string_view(pending).substr(0, n));
    pending.erase(0, n);
    if (only_blank(pending)) pending.clear();
    // Stopped by Ctrl-C: back to the prompt. Otherwise the output is gone.
    if (!go_on && !runner.take_interrupted()) break;
  }
  return runner.failed();
}

}  // namespace tabulon::shell
