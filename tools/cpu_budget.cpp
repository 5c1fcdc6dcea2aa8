/*
 * Works out a default number of worker threads from what the process is allowed to use. The
 * affinity mask and the cgroup CPU quota are read separately, with 0 standing for unknown or
 * unset, and are then combined with the hardware count and the caller's ceiling. Failures are not
 * reported: a source that cannot be read just drops out of the calculation.
 */
#include "cpu_budget.h"

#include "cgroups.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

namespace tabulon::shell {
namespace {

// period must not be 0, which the callers ensure through positive_count. 150000 over 100000 gives
// 2, and 50000 over 100000 gives 1.
size_t cpus_of(uint64_t quota, uint64_t period) {
  const uint64_t n = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(n, SIZE_MAX)));
}

}  // namespace

size_t cgroup_cpu_quota(const ReadText &read) {
  size_t best = 0;
  auto take = [&](size_t cpus) { best = best == 0 ? cpus : std::min(best, cpus); };
  for_each_cgroup_dir(read, "cpu", [&](const std::string &dir, bool v2) {
    std::string a, b;
    uint64_t quota = 0, period = 0;
    if (v2) {
      // "max 100000" or "QUOTA PERIOD".
      if (!read(dir + "/cpu.max", &a)) return;
      const std::vector<std::string_view> f = split(trimmed(a), ' ');
      if (f.size() == 2 && positive_count(f[0], &quota) && positive_count(f[1], &period)) take(cpus_of(quota, period));
    } else if (read(dir + "/cpu.cfs_quota_us", &a) && read(dir + "/cpu.cfs_period_us", &b) &&
               positive_count(a, &quota) && positive_count(b, &period)) {
      // A quota of -1 is none.
      take(cpus_of(quota, period));
    }
  });
  return best;
}

size_t affinity_cpus() {
  // A fixed cpu_set_t holds 1024 CPUs; a bigger machine needs a bigger set.
  for (size_t n = 1024; n <= (size_t{1} << 20); n *= 2) {
    cpu_set_t *set = CPU_ALLOC(n);
    if (!set) return 0;
    const size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    // Saved before CPU_FREE, which may change errno.
    const int error = errno;
    const size_t count = rc == 0 ? static_cast<size_t>(CPU_COUNT_S(bytes, set)) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    // EINVAL means the set is smaller than the kernel's mask, so the next round doubles it; a
    // larger set would not cure other errors.
    if (error != EINVAL) return 0;
  }
  return 0;
}

size_t default_threads(size_t mask_cpus, size_t quota_cpus, size_t machine_cpus, size_t most) {
  // A mask of 8, a quota of 2 and a most of 16 give 2. If nothing is known n is 0, and the result
  // is still 1.
  size_t n = mask_cpus != 0 ? mask_cpus : machine_cpus;
  if (quota_cpus != 0) n = std::min(n, quota_cpus);
  return std::max<size_t>(1, std::min(n, most));
}

size_t default_threads(size_t most) {
  return default_threads(affinity_cpus(), cgroup_cpu_quota(read_small_file), std::thread::hardware_concurrency(),
                         most);
}

}  // namespace tabulon::shell
