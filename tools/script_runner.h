// Runs the shell's input, from a script or typed at the prompt: SQL
// statements, each printed in the current output mode, and dot commands
// (.mode, .headers, .timer, ...), which are read at the start of a line where
// no statement is pending.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "progress_line.h"
#include "sql/session.h"
#include "sql/output/sink.h"

namespace tabulon::shell {

struct ShellSettings {
  sql::FormatOptions format;
  bool max_width_given = false;  // --max-width; otherwise the terminal's width when stdout is one
  bool timer = false;            // elapsed time of each statement on standard error
};

class ScriptRunner {
 public:
  ScriptRunner(sql::Session &session, ShellSettings &settings, ProgressLine &progress, FILE *out);

  // Runs a whole script: its statements and dot commands in order. False when
  // the run is to end (.quit, or Ctrl-C during a statement).
  bool run_script(std::string_view script);
  // Runs SQL text whose first line is line first_line of its script (for the
  // positions in messages). False when the run is to end.
  bool run_sql(std::string_view sql, int first_line = 1);
  // Runs one dot command line ("." and the rest). False for .quit and .exit.
  bool run_command(std::string_view line);

  // Statements and commands that failed so far.
  int failed() const { return failed_; }
  // A statement was stopped by Ctrl-C; the rest of its input is skipped.
  bool take_interrupted();

 private:
  bool run_statement(const sql::SelectStatement &stmt);
  void report(const std::string &message);
  bool read_file(const std::string &path);
  void update_width();

  sql::Session &session_;
  ShellSettings &settings_;
  ProgressLine &progress_;
  FILE *out_;
  const bool terminal_;  // standard output is a terminal
  int failed_ = 0;
  int depth_ = 0;  // .read within .read
  bool interrupted_ = false;
  bool outputLost_ = false;  // a write to the output failed: nothing more is run
};

// The separator as typed, with \t for a tab, \n for a newline, \\ for a backslash.
std::string unescape_separator(const std::string &s);

// True when the line, at a point where no statement is pending, is a dot command.
bool is_command_line(std::string_view line);

}  // namespace tabulon::shell
