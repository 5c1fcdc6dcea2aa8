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

namespace tabulon::shell {

class ProgressLine : public sql::StatementWatch {
 public:
  // Draws only when enabled.
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  ~ProgressLine() override { finished(); }

  void started(const sql::Source *source) override;
  // Also before the first row reaches a terminal, where the two would mix:
  // the line is erased and not drawn again for the statement.
  void finished() override;

 private:
  void run();
  void draw(std::chrono::steady_clock::duration elapsed);
  void erase();

  const bool enabled_;
  const sql::Source *source_ = nullptr;
  std::chrono::steady_clock::time_point start_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;  // a line is on the screen
};

}  // namespace tabulon::shell
