/*
 * Finds how much memory the process may take, as the smallest of several limits. A limit that is
 * unset or cannot be read is left out of the minimum instead of being treated as an error.
 */
#include "memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace tabulon::shell {

size_t cgroup_memory_limit(const ReadText &read) {
  // v1 writes "no limit" as the largest page-aligned number; anything past
  // an exabyte is none.
  constexpr uint64_t kNone = uint64_t{1} << 60;
  size_t best = 0;
  for_each_cgroup_dir(read, "memory", [&](const std::string &dir, bool v2) {
    std::string text;
    if (!read(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), &text)) return;
    uint64_t bytes = 0;
    if (!positive_count(text, &bytes) || bytes >= kNone) return;  // "max": none
    const size_t b = static_cast<size_t>(bytes);
    best = best == 0 ? b : std::min(best, b);
  });
  return best;
}

size_t usable_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // SIZE_MAX stands for an unknown size, so that the limits below can still lower it. 16 GiB of
  // memory under a 4 GiB cgroup limit ends as 4 GiB.
  size_t bytes = pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : SIZE_MAX;
  if (const size_t cgroup = cgroup_memory_limit(read_small_file); cgroup != 0) bytes = std::min(bytes, cgroup);
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    bytes = std::min(bytes, static_cast<size_t>(lim.rlim_cur));
  }
  return bytes;
}

}  // namespace tabulon::shell
