// How many processors the shell's workers may use: the CPUs the process may
// run on (its affinity mask, as taskset or a container's cpuset leave it),
// no more than its cgroup's CPU quota allows, rather than all the machine has.
#pragma once

#include <cstddef>
#include <string>

#include "cgroups.h"

namespace tabulon::shell {


// The CPUs a cgroup CPU quota of this process allows, quota over period
// rounded up, at least 1: the tightest of the quotas set on its cgroup and
// the cgroups above it, under cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us,
// cpu.cfs_period_us). The cgroups and their mounts are read from
// /proc/self/cgroup and /proc/self/mountinfo through read. 0 when no quota
// is set or none can be read.
size_t cgroup_cpu_quota(const ReadText &read);

// The CPUs in this process's affinity mask; 0 when it cannot be had.
size_t affinity_cpus();

// The default number of worker threads: the mask's CPUs (the machine's
// when the mask is unknown), within the quota (0: none), from 1 to most.
size_t default_threads(size_t mask_cpus, size_t quota_cpus, size_t machine_cpus, size_t most);

// The same for this process, as it runs.
size_t default_threads(size_t most);

}  // namespace tabulon::shell
