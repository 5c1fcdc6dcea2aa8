// How much memory the shell's statements may hold by default: a share of
// what the process may use, which is the least of the machine's physical
// memory, its cgroup's memory limit and its address-space limit (ulimit -v).
#pragma once

#include <cstddef>

#include "cgroups.h"

namespace tabulon::shell {

// The tightest memory limit set on this process's cgroup and the cgroups
// above it: v2's memory.max, v1's memory.limit_in_bytes (whose "no limit"
// is a huge number). 0 when none is set or none can be read.
size_t cgroup_memory_limit(const ReadText &read);

// The memory this process may use, in bytes.
size_t usable_memory();

// The share of usable_memory() a statement may hold unless told otherwise.
constexpr unsigned kDefaultMemoryPercent = 80;

}  // namespace tabulon::shell
