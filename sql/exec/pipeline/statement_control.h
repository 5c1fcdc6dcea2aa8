// What the shell sees of a running statement from outside its row loop: a
// request to stop (Ctrl-C, raised in a signal handler) and the number of
// source rows read so far (for a progress line drawn from another thread).
// The scan reads the request once per chunk (on one thread, a batch) and at
// each row it emits after a sort, so a stopped statement ends between rows
// with "interrupted".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tabulon::sql {

namespace detail {
extern std::atomic<int> g_interrupt;
extern std::atomic<uint64_t> g_rowsRead;
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
}  // namespace detail

// Safe in a signal handler.
inline void request_interrupt() noexcept { detail::g_interrupt.store(1, std::memory_order_relaxed); }
inline bool interrupt_requested() noexcept {
  return detail::g_interrupt.load(std::memory_order_relaxed) != 0;
}
// Answers whether a stop was requested, and forgets the request.
inline bool take_interrupt() noexcept {
  return detail::g_interrupt.exchange(0, std::memory_order_relaxed) != 0;
}

// The message of a statement stopped on request.
constexpr const char *kInterruptedMessage = "interrupted";

inline void count_rows_read(size_t n) noexcept {
  detail::g_rowsRead.fetch_add(n, std::memory_order_relaxed);
}
inline uint64_t rows_read() noexcept { return detail::g_rowsRead.load(std::memory_order_relaxed); }
inline void reset_rows_read() noexcept { detail::g_rowsRead.store(0, std::memory_order_relaxed); }

}  // namespace tabulon::sql
