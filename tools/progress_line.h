// The progress line of a statement that reads a file: once it has run for
// about a second, one line on standard error (the share of the file's bytes
// read, the rows read, the time so far), redrawn a few times a second from a
// thread of its own and erased when the statement ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sql/session.h"
#include "sql/sink.h"

namespace tabulon::shell {

class ProgressLine : public sql::StatementWatch {
 public:
  // Draws only when enabled; stdoutIsTerminal stops the line once rows are
  // printed to the same screen, where the two would mix.
  ProgressLine(bool enabled, bool stdoutIsTerminal)
      : enabled_(enabled), stdoutIsTerminal_(stdoutIsTerminal) {}
  ~ProgressLine() override { finished(); }

  // The sink of the next statement, whose first row ends the drawing at a terminal.
  void watch_output(const sql::WriterSink *sink) { sink_ = sink; }

  void started(const sql::Source *source) override;
  void finished() override;

 private:
  void run();
  void draw(std::chrono::steady_clock::duration elapsed);
  void erase();

  const bool enabled_;
  const bool stdoutIsTerminal_;
  const sql::WriterSink *sink_ = nullptr;
  const sql::Source *source_ = nullptr;
  std::chrono::steady_clock::time_point start_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;  // a line is on the screen
};

}  // namespace tabulon::shell
