// Reading this process's cgroups: for the CPU quota and the memory limit
// that bound what the shell takes by default.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon::shell {

// Reads a small file whole (a /proc or /sys one); false when it cannot.
using ReadText = std::function<bool(const std::string &path, std::string *text)>;

// ReadText for the real files.
bool read_small_file(const std::string &path, std::string *text);

std::vector<std::string_view> split(std::string_view text, char sep);
std::string_view trimmed(std::string_view s);
// A decimal count from 1 to 2^62; false for anything else ("max", "-1", junk).
bool positive_count(std::string_view s, uint64_t *out);

// Calls visit with each cgroup directory of this process that holds the
// controller's files (v1: a hierarchy with that controller; v2: the unified
// one), its own and each above it, as /proc/self/cgroup and
// /proc/self/mountinfo, read through read, show them.
void for_each_cgroup_dir(const ReadText &read, const std::string &controller,
                         const std::function<void(const std::string &dir, bool v2)> &visit);

}  // namespace tabulon::shell
