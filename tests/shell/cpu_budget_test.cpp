// The shell's default thread count: the CPU quota read from a cgroup tree
// given as file texts, and how the mask, the quota and the machine combine.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cpu_budget.h"

namespace {

using Files = std::map<std::string, std::string>;

// In a mountinfo line the fourth field is the root of the mount inside its filesystem, the fifth
// the mount point, and the type follows the lone hyphen. Root "/" here means a cgroup path is
// appended whole to the mount point: /user.slice gives /sys/fs/cgroup/user.slice/cpu.max.
const char kV2Mounts[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Version 1 mounts a hierarchy for each group of controllers, and the last field names them. The
// tmpfs line is no cgroup, and cpuset must not be taken for cpu, though it begins with the same
// letters.
const char kV1Mounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

struct QuotaCase {
  const char *name;
  Files files;
  // The quota divided by the period, rounded up, so 350000 over 100000 is 3.5 and gives 4. Zero
  // means that no limit was found, which also covers missing, malformed and zero-period input.
  size_t cpus;
};

TEST(CpuBudget, CgroupQuota) {
  // A limit anywhere between the process's cgroup and the top of the mount counts, and the
  // smallest wins: 8 CPUs at /a/b under 3 at /a gives 3. Most rows supply only the files they are
  // about, so a level without a file must be passed over, not end the search. The huge quota is
  // compared exactly, which a detour through double would fail, as it rounds to
  // 1000000000000000000.
  const QuotaCase cases[] = {
      {"v2 with no limit", {{"/proc/self/cgroup", "0::/user.slice\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}}, 0},
      {"v2 quota of whole CPUs", {{"/proc/self/cgroup", "0::/a/b\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}}, 4},
      {"v2 part of a CPU rounds up", {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/a/cpu.max", "150000 100000\n"}}, 2},
      {"v2 less than one CPU is one", {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/a/cpu.max", "10000 100000\n"}}, 1},
      {"v2 a parent's tighter quota", {{"/proc/self/cgroup", "0::/a/b\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/a/b/cpu.max", "800000 100000"}, {"/sys/fs/cgroup/a/cpu.max", "300000 100000"}}, 3},
      {"v2 in a namespace: the top", {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2},
      {"v2 mounted elsewhere, as in a hybrid tree",
       {{"/proc/self/cgroup", "1:cpu:/\n0::/x\n"},
        {"/proc/self/mountinfo", "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/unified/x/cpu.max", "250000 50000\n"}}, 5},
      {"v2 a mount whose root is the process's cgroup",
       {{"/proc/self/cgroup", "0::/kubepods/pod1\n"},
        {"/proc/self/mountinfo", "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "600000 100000\n"}}, 6},
      {"v2 a path the mount does not show: its top",
       {{"/proc/self/cgroup", "0::/docker/abc\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
      {"v1 quota", {{"/proc/self/cgroup", "4:cpuset:/\n3:cpu,cpuacct:/job\n"}, {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "350000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}}, 4},
      {"v1 no quota (-1)", {{"/proc/self/cgroup", "3:cpu,cpuacct:/job\n"}, {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}}, 0},
      {"v1 and v2 together: the tighter",
       {{"/proc/self/cgroup", "3:cpu,cpuacct:/\n0::/s\n"},
        {"/proc/self/mountinfo", std::string(kV1Mounts) + "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "700000"}, {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000"},
        {"/sys/fs/cgroup/unified/s/cpu.max", "200000 100000"}}, 2},
      {"a mount point with a blank", {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", "30 25 0:26 / /my\\040cg rw - cgroup2 cgroup2 rw\n"},
        {"/my cg/a/cpu.max", "100000 100000\n"}}, 1},
      {"no cgroup file", {{"/proc/self/mountinfo", kV2Mounts}}, 0},
      {"no cgroup mount", {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", ""},
        {"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}}, 0},
      {"junk in cpu.max", {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/a/cpu.max", "lots 0\n"}}, 0},
      {"a zero period", {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/a/cpu.max", "100000 0\n"}}, 0},
      {"a huge quota", {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/a/cpu.max", "999999999999999999 1\n"}}, 999999999999999999u},
      {"malformed lines", {{"/proc/self/cgroup", "garbage\n::\n0:\n0::relative\n"},
        {"/proc/self/mountinfo", "x - \n - cgroup2\n1 2 3 4 - cgroup2 x\n"}}, 0},
  };
  for (const QuotaCase &c : cases) {
    // Stands in for the file system, so that no row depends on the cgroups of the machine running
    // the test. Paths are matched as exact strings: for cgroup "/" the lookup must be
    // /sys/fs/cgroup/cpu.max, without a doubled slash. The row is captured by reference, which
    // holds because the reader is used only within this iteration.
    const tabulon::shell::ReadText read = [&](const std::string &path, std::string *text) {
      const auto it = c.files.find(path);
      // A path that the row does not list acts as a file that cannot be read, and the text is left
      // as it was.
      if (it == c.files.end()) return false;
      *text = it->second;
      return true;
    };
    EXPECT_EQ(tabulon::shell::cgroup_cpu_quota(read), c.cpus) << c.name;
  }
}

TEST(CpuBudget, DefaultThreads) {
  const struct {
    // Zero in mask or machine means unknown, and zero in quota means no limit, so zeros must be
    // left out when the smallest is taken. A mask of 15 with a quota of 2 gives 2. The result
    // stays between 1 and most: all zeros still give 1, and 4096 CPUs are cut to 1024.
    size_t mask, quota, machine, most, want;
  } cases[] = {
      {6, 0, 15, 1024, 6},   // taskset -c 0-5
      {15, 2, 15, 1024, 2},  // a quota below the mask
      {2, 8, 15, 1024, 2},   // a mask below the quota
      {0, 0, 15, 1024, 15},  // no mask known: the machine
      {0, 0, 0, 1024, 1},    // nothing known
      {4096, 0, 4096, 1024, 1024},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tabulon::shell::default_threads(c.mask, c.quota, c.machine, c.most), c.want)
        << "mask " << c.mask << ", quota " << c.quota << ", machine " << c.machine;
  }
  // This asks the real machine, whose count varies, so only the lower bound can be checked.
  EXPECT_GE(tabulon::shell::affinity_cpus(), 1u);
}

}  // namespace
