/*
 * Counts the bytes a statement holds against one shared limit, and turns sizes into text and back.
 * A reservation that outgrows its share calls grow, which takes only the difference from the
 * budget through take. The atomic used_ is the state that reservations share, while limit_ is
 * fixed for the budget's life. The parser and the formatter touch no budget.
 */
#include "sql/common/memory_budget.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tabulon::sql {
namespace {

// Room for a byte count times a percentage's digits.
__extension__ typedef unsigned __int128 Wide;

}  // namespace

std::string temp_directory_of(const std::string &directory) {
  if (!directory.empty()) return directory;
  const char *tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (tmp && *tmp) return tmp;
  return "/tmp";
}

size_t MemoryBudget::step() const {
  if (!limited()) return size_t{1} << 20;
  // A limit of 64000000 gives steps of 1000000 bytes. The floor of 1024 also keeps the step above
  // zero, since grow divides by it.
  return std::clamp<size_t>(limit_ / 64, 1024, size_t{1} << 20);
}

bool MemoryBudget::take(size_t bytes) {
  size_t now = used_.load(std::memory_order_relaxed);
  for (;;) {
    // Subtracting from the limit, rather than adding to now, cannot overflow; the first test keeps
    // limit_ - bytes from wrapping.
    if (bytes > limit_ || now > limit_ - bytes) return false;
    // A failed exchange loads the current count into now, so the next round tests the limit
    // afresh.
    if (used_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed)) return true;
  }
}

bool MemoryReservation::grow(size_t bytes) {
  // Whole steps, so that a holder growing row by row asks the shared
  // counter once a step, not once a row.
  const size_t step = budget_->step();
  // With a step of 1024, 2500 bytes become 3072. cover calls this only for bytes above held_, so
  // want - held_ does not wrap.
  size_t want = (bytes + step - 1) / step * step;
  if (!budget_->take(want - held_)) {
    // The last part of the budget, no more than is needed.
    want = bytes;
    if (!budget_->take(want - held_)) return false;
  }
  // Set only after a take succeeded, so that release gives back exactly what was taken.
  held_ = want;
  return true;
}

std::string format_memory_size(size_t bytes) {
  static const char *const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  // 1500000 is divided twice and prints as "1.5 MB".
  while (v >= 1000 && u + 1 < sizeof units / sizeof units[0]) {
    v /= 1000;
    ++u;
  }
  char text[32];
  if (u == 0) {
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  }
  return text;
}

std::string budget_too_small(const MemoryBudget &budget) {
  return "out of memory: the memory limit (" + format_memory_size(budget.limit()) +
         ") is too small for this statement";
}

bool parse_memory_size(std::string_view text, size_t available, size_t *bytes, std::string *error) {
  auto bad = [&] {
    *error = "invalid memory size '" + std::string(text) +
             "': give a number with a unit (KB, MB, GB, KiB, MiB, GiB) or a percentage";
    return false;
  };
  size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  blanks();
  const size_t start = i;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  if (i == start) return bad();
  // The number exactly, as digits and a count of them after the point, so
  // that "33.3%" is a third of a percent more than 33%, not a float's guess.
  Wide digits = 0;
  unsigned fraction = 0;
  bool point = false;
  for (size_t k = start; k < i; ++k) {
    if (text[k] == '.') {
      if (point) return bad();
      point = true;
      continue;
    }
    // Tested before the multiplication: from at most 2^100, one more digit still fits in 128 bits.
    if (digits > Wide{1} << 100) return bad();
    digits = digits * 10 + static_cast<unsigned>(text[k] - '0');
    if (point) ++fraction;
  }
  if (i - start == 1 && point) return bad();
  blanks();
  std::string unit;
  for (; i < text.size() && text[i] != ' ' && text[i] != '\t'; ++i) {
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  blanks();
  if (i != text.size() || fraction > 18) return bad();
  Wide divisor = 1;
  for (unsigned k = 0; k < fraction; ++k) divisor *= 10;
  Wide scale = 0;
  if (unit == "%") {
    // For "100.5%" digits is 1005 and divisor 10, and 1005 > 1000 refuses it.
    if (digits > 100 * divisor) return bad();
    scale = available;
    divisor *= 100;
  } else {
    static const struct {
      const char *name;
      uint64_t scale;
    } units[] = {
        {"", 1},          {"b", 1},           {"kb", 1000},        {"mb", 1000000},
        {"gb", 1000000000}, {"tb", 1000000000000}, {"kib", 1ull << 10}, {"mib", 1ull << 20},
        {"gib", 1ull << 30}, {"tib", 1ull << 40},
    };
    for (const auto &u : units) {
      if (unit == u.name) scale = u.scale;
    }
    // No unit in the table has scale 0, so 0 means that none matched.
    if (scale == 0) return bad();
  }
  // "1.5 KB" has digits 15, scale 1000 and divisor 10, which gives 1500. Dividing last loses no
  // more than a part of a byte.
  const Wide b = digits * scale / divisor;
  if (b > SIZE_MAX / 2) return bad();
  *bytes = static_cast<size_t>(b);
  return true;
}

}  // namespace tabulon::sql
