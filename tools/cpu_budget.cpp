#include "cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace tabulon::shell {
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t end = text.find(sep, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

std::string_view trimmed(std::string_view s) {
  const size_t from = s.find_first_not_of(" \t\n");
  if (from == std::string_view::npos) return {};
  return s.substr(from, s.find_last_not_of(" \t\n") - from + 1);
}

// A decimal count from 1 to 2^62; false for anything else ("max", "-1", junk).
bool positive(std::string_view s, uint64_t *out) {
  s = trimmed(s);
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v == 0) return false;
  *out = v;
  return true;
}

size_t cpus_of(uint64_t quota, uint64_t period) {
  const uint64_t n = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(n, SIZE_MAX)));
}

// mountinfo writes a blank, a tab, a newline and a backslash in a path as \ooo.
std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Mount {
  std::string root;   // the cgroup the mount shows at its top
  std::string point;  // where it is mounted
};

// The cgroup mounts of a kind: v2 ("cgroup2"), or v1's with the cpu controller.
std::vector<Mount> cgroup_mounts(std::string_view mountinfo, bool v2) {
  std::vector<Mount> mounts;
  for (std::string_view line : split(mountinfo, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (v2 ? tail[0] != "cgroup2" : tail[0] != "cgroup") continue;
    if (!v2) {
      const std::vector<std::string_view> options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    }
    mounts.push_back(Mount{unescaped(head[3]), unescaped(head[4])});
  }
  return mounts;
}

// The cgroup directory of path under the mount, then each above it up to the
// mount's top. A path outside the mount's root is looked for below its top
// as it is; where it is missing (a namespace or a container that shows its
// own cgroup as the top) the walk up still reaches the ones that exist.
std::vector<std::string> cgroup_dirs(const Mount &m, const std::string &path) {
  std::string rel = path;
  if (m.root != "/" && rel.compare(0, m.root.size(), m.root) == 0 &&
      (rel.size() == m.root.size() || rel[m.root.size()] == '/')) {
    rel.erase(0, m.root.size());
  }
  std::vector<std::string> dirs;
  for (;;) {
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    dirs.push_back(m.point + rel);
    if (rel.empty()) return dirs;
    rel.erase(rel.rfind('/'));
  }
}

}  // namespace

size_t cgroup_cpu_quota(const ReadText &read) {
  std::string cgroups, mountinfo;
  if (!read("/proc/self/cgroup", &cgroups) || !read("/proc/self/mountinfo", &mountinfo)) return 0;
  size_t best = 0;
  auto take = [&](size_t cpus) { best = best == 0 ? cpus : std::min(best, cpus); };
  // Read once, for every line of the process's cgroups: v1's, then v2's.
  const std::vector<Mount> mounts[2] = {cgroup_mounts(mountinfo, false), cgroup_mounts(mountinfo, true)};
  for (std::string_view line : split(cgroups, '\n')) {
    // "0::/path" under v2; "N:cpu,cpuacct:/path" under v1.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (path.empty() || path[0] != '/') continue;
    const bool v2 = line.substr(0, first) == "0" && controllers.empty();
    if (!v2) {
      const std::vector<std::string_view> names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    }
    for (const Mount &m : mounts[v2 ? 1 : 0]) {
      for (const std::string &dir : cgroup_dirs(m, path)) {
        std::string a, b;
        uint64_t quota = 0, period = 0;
        if (v2) {
          // "max 100000" or "QUOTA PERIOD".
          if (!read(dir + "/cpu.max", &a)) continue;
          const std::vector<std::string_view> f = split(trimmed(a), ' ');
          if (f.size() == 2 && positive(f[0], &quota) && positive(f[1], &period)) take(cpus_of(quota, period));
        } else {
          // A quota of -1 is none.
          if (read(dir + "/cpu.cfs_quota_us", &a) && read(dir + "/cpu.cfs_period_us", &b) &&
              positive(a, &quota) && positive(b, &period)) {
            take(cpus_of(quota, period));
          }
        }
      }
    }
  }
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
    const int error = errno;
    const size_t count = rc == 0 ? static_cast<size_t>(CPU_COUNT_S(bytes, set)) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (error != EINVAL) return 0;
  }
  return 0;
}

size_t default_threads(size_t mask_cpus, size_t quota_cpus, size_t machine_cpus, size_t most) {
  size_t n = mask_cpus != 0 ? mask_cpus : machine_cpus;
  if (quota_cpus != 0) n = std::min(n, quota_cpus);
  return std::max<size_t>(1, std::min(n, most));
}

size_t default_threads(size_t most) {
  const ReadText read = [](const std::string &path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return !in.bad();
  };
  return default_threads(affinity_cpus(), cgroup_cpu_quota(read), std::thread::hardware_concurrency(), most);
}

}  // namespace tabulon::shell
