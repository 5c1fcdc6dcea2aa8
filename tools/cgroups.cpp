#include "cgroups.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace tabulon::shell {

bool read_small_file(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return !in.bad();
}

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
bool positive_count(std::string_view s, uint64_t *out) {
  s = trimmed(s);
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v == 0) return false;
  *out = v;
  return true;
}

namespace {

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

// The cgroup mounts of a kind: v2 ("cgroup2"), or v1's with the controller.
std::vector<Mount> cgroup_mounts(std::string_view mountinfo, bool v2, const std::string &controller) {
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
      if (std::find(options.begin(), options.end(), controller) == options.end()) continue;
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

void for_each_cgroup_dir(const ReadText &read, const std::string &controller,
                         const std::function<void(const std::string &dir, bool v2)> &visit) {
  std::string cgroups, mountinfo;
  if (!read("/proc/self/cgroup", &cgroups) || !read("/proc/self/mountinfo", &mountinfo)) return;
  // Read once, for every line of the process's cgroups: v1's, then v2's.
  const std::vector<Mount> mounts[2] = {cgroup_mounts(mountinfo, false, controller),
                                        cgroup_mounts(mountinfo, true, controller)};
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
      if (std::find(names.begin(), names.end(), controller) == names.end()) continue;
    }
    for (const Mount &m : mounts[v2 ? 1 : 0]) {
      for (const std::string &dir : cgroup_dirs(m, path)) visit(dir, v2);
    }
  }
}

}  // namespace tabulon::shell
