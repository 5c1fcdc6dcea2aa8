#include "script_runner.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>

#include "sql/parse/lexer.h"
#include "sql/parse/parser.h"
#include "sql/exec/pipeline/statement_control.h"

namespace tabulon::shell {
namespace {

// Nothing but blanks and comments.
bool nothing_to_run(std::string_view text) {
  sql::Lexer lexer(text);
  return lexer.next().kind == sql::Tok::End;
}

size_t terminal_width() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

// Rows on their way to a terminal take the progress line off the screen
// before the first of them is printed.
class ClearScreenFirst : public sql::RowSink {
 public:
  ClearScreenFirst(sql::RowSink &sink, ProgressLine &progress, bool terminal)
      : sink_(sink), progress_(progress), pending_(terminal) {}
  void columns(const std::vector<std::string> &names) override { sink_.columns(names); }
  void row(const sql::Slot *values, size_t n) override {
    if (pending_) {
      pending_ = false;
      progress_.finished();
    }
    sink_.row(values, n);
  }
  void end() override { sink_.end(); }

 private:
  sql::RowSink &sink_;
  ProgressLine &progress_;
  bool pending_;
};

}  // namespace

bool is_command_line(std::string_view line) {
  const size_t at = line.find_first_not_of(" \t");
  return at != std::string_view::npos && line[at] == '.';
}

ScriptRunner::ScriptRunner(sql::Session &session, ShellSettings &settings, ProgressLine &progress, FILE *out)
    : session_(session), settings_(settings), progress_(progress), out_(out),
      terminal_(isatty(STDOUT_FILENO) != 0) {}

bool ScriptRunner::take_interrupted() {
  const bool was = interrupted_;
  interrupted_ = false;
  return was;
}

void ScriptRunner::report(const std::string &message) {
  std::fflush(out_);  // rows and the error in the order they happened
  std::fflush(stdout);
  std::fputs("Error: ", stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  ++failed_;
}

// A dot command is read only where a line starts and the SQL before it is
// complete, so that a line of a string literal or a comment that starts with
// '.' stays SQL.
//
// A UTF-8 byte-order mark at the very start of the text is not part of its
// first line; the SQL keeps it, for the lexer skips it there itself.
bool ScriptRunner::run_script(std::string_view script) {
  size_t chunk = 0;   // where the SQL not yet run starts
  int chunkLine = 1;  // and its line
  int line = 1;
  const size_t mark = script.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  for (size_t at = 0; at < script.size(); ++line) {
    const size_t eol = script.find('\n', at);
    const size_t end = eol == std::string_view::npos ? script.size() : eol;
    const size_t next = eol == std::string_view::npos ? script.size() : eol + 1;
    const size_t start = at == 0 ? mark : at;
    if (is_command_line(script.substr(start, end - start))) {
      const std::string_view before = script.substr(chunk, at - chunk);
      if (nothing_to_run(before.substr(sql::complete_prefix(before)))) {
        if (!run_sql(before, chunkLine)) return false;
        if (!run_command(script.substr(start, end - start))) return false;
        chunk = next;
        chunkLine = line + 1;
      }
    }
    at = next;
  }
  return run_sql(script.substr(chunk), chunkLine);
}

bool ScriptRunner::run_sql(std::string_view sql, int first_line) {
  if (outputLost_) return false;
  if (nothing_to_run(sql)) return true;
  // Blank lines in front keep the positions of messages those of the script.
  std::string padded;
  if (first_line > 1) {
    padded.assign(static_cast<size_t>(first_line - 1), '\n');
    padded.append(sql.data(), sql.size());
    sql = padded;
  }
  sql::Parser parser(sql);
  sql::SelectStatement stmt;
  std::string message;
  for (;;) {
    const sql::Parser::Result r = parser.next(&stmt, &message);
    if (r == sql::Parser::Result::End) return true;
    if (r == sql::Parser::Result::Error) {
      report(message);
      continue;
    }
    if (!run_statement(stmt)) return false;
  }
}

void ScriptRunner::update_width() {
  if (settings_.max_width_given) return;
  settings_.format.max_width = isatty(STDOUT_FILENO) ? terminal_width() : 0;
}

bool ScriptRunner::run_statement(const sql::SelectStatement &stmt) {
  update_width();
  sql::WriterSink sink(out_, settings_.format);
  ClearScreenFirst clearing(sink, progress_, terminal_);
  std::string message;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = session_.execute(stmt, clearing, &message);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string writeError;
  if (sink.failed(&writeError)) {
    report(writeError);
    outputLost_ = true;
    return false;
  }
  if (!ok) report(message);
  if (settings_.timer) {
    std::fflush(out_);
    std::fprintf(stderr, "Time: %.3f s\n", seconds);
    std::fflush(stderr);
  }
  if (!ok && message == sql::kInterruptedMessage) {
    sql::take_interrupt();
    interrupted_ = true;
    return false;
  }
  return true;
}

}  // namespace tabulon::shell
