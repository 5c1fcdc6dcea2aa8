/*
 * Shows a running statement's progress on standard error from a worker thread. started() launches
 * the thread, run() sleeps on a condition variable and draws at each timeout, and finished() wakes
 * it, lets it erase the line and joins it. source_ and start_ are set before the thread exists and
 * stay fixed until it is joined, so the mutex is there for stop_.
 */
#include "progress_line.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "sql/exec/pipeline/statement_control.h"

namespace tabulon::shell {
namespace {

constexpr auto kFirstAfter = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

void write_err(const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n <= 0) return;  // a progress line is not worth an error
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void ProgressLine::started(const sql::Source *source) {
  // Joins a thread left from an earlier statement, since assigning to a joinable std::thread
  // terminates the process.
  finished();
  uint64_t done = 0, total = 0;
  if (!enabled_ || source == nullptr || !source->position(&done, &total)) return;
  source_ = source;
  start_ = std::chrono::steady_clock::now();
  sql::reset_rows_read();
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void ProgressLine::finished() {
  if (!thread_.joinable()) return;
  {
    // Without the lock, the change could fall between run()'s test of stop_ and its wait, and the
    // notification would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  source_ = nullptr;
}

void ProgressLine::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = start_ + kFirstAfter;
  while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
    const auto now = std::chrono::steady_clock::now();
    draw(now - start_);
    next = now + kRedrawEvery;
  }
  erase();
}

void ProgressLine::draw(std::chrono::steady_clock::duration elapsed) {
  uint64_t done = 0, total = 0;
  if (!source_->position(&done, &total) || total == 0) return;
  const double share = done >= total ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char line[160];
  const int n = std::snprintf(line, sizeof line, "\r%5.1f%% read, %" PRIu64 " rows, %.1f s\x1b[K", share,
                              sql::rows_read(), seconds);
  // snprintf returns the length it wanted, so a line that was cut is written as the 159 bytes that
  // fit.
  if (n > 0) write_err(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  shown_ = true;
}

void ProgressLine::erase() {
  if (!shown_) return;
  write_err("\r\x1b[K", 4);
  shown_ = false;
}

}  // namespace tabulon::shell
