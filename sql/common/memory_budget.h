// The memory one statement may hold: a limit shared by all its operators and
// workers, taken and given back in steps by each operator's reservation.
// An operator that cannot get more spills what it holds to temporary files
// (temp_file.h) and starts again from nothing; one that holds nothing and
// still cannot get enough fails the statement with budget_too_small().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tabulon::sql {

// Where a statement may write its temporary files, and how much memory it
// may hold. No limit: SIZE_MAX.
struct MemorySettings {
  size_t limit = SIZE_MAX;
  std::string temp_directory;  // empty: $TMPDIR, else /tmp
};

// The directory temporary files go to: directory, or when it is empty
// $TMPDIR, else /tmp.
std::string temp_directory_of(const std::string &directory);

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit = SIZE_MAX) : limit_(limit) {}
  MemoryBudget(const MemoryBudget &) = delete;
  MemoryBudget &operator=(const MemoryBudget &) = delete;

  size_t limit() const { return limit_; }
  bool limited() const { return limit_ != SIZE_MAX; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // The step in which reservations take from the budget: small against the
  // limit, so that many operators and workers each holding a step unused
  // still leave most of it for the rows.
  size_t step() const;

  // Takes bytes from the budget; false, taking nothing, when that would pass the limit.
  bool take(size_t bytes);
  void give_back(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// One operator's (or one worker's) share of a budget: it says how much it
// holds now, and the reservation takes from the budget in steps to cover
// that. Gives everything back when it goes.
class MemoryReservation {
 public:
  explicit MemoryReservation(MemoryBudget *budget = nullptr) : budget_(budget) {}
  ~MemoryReservation() { release(); }
  MemoryReservation(const MemoryReservation &) = delete;
  MemoryReservation &operator=(const MemoryReservation &) = delete;

  void attach(MemoryBudget *budget) {
    release();
    budget_ = budget;
  }
  // Whether spilling can ever be asked for.
  bool limited() const { return budget_ && budget_->limited(); }
  // The holder now holds bytes in all: false when the budget cannot cover
  // them (what was covered before stays covered).
  bool cover(size_t bytes) {
    if (bytes <= held_ || !budget_) return true;
    return grow(bytes);
  }
  // Everything given back: the holder let go of what it held.
  void release() {
    if (budget_ && held_ > 0) budget_->give_back(held_);
    held_ = 0;
  }
  size_t held() const { return held_; }

 private:
  bool grow(size_t bytes);
  MemoryBudget *budget_;
  size_t held_ = 0;
};

// "out of memory: the memory limit (64.0 MB) is too small for this statement".
std::string budget_too_small(const MemoryBudget &budget);

// A size as the user writes it: a number with an optional unit (KB, MB, GB,
// TB in powers of 1000; KiB, MiB, GiB, TiB in powers of 1024; B or none for
// bytes), case and blanks between ignored, or a percentage ("80%") of
// available. False with *error for anything else.
bool parse_memory_size(std::string_view text, size_t available, size_t *bytes, std::string *error);

// bytes for a message: "64.0 MB", "2.0 GiB" style in powers of 1000.
std::string format_memory_size(size_t bytes);

}  // namespace tabulon::sql
