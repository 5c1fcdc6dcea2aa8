// The shell's memory limit: the cgroup limit read from a tree given as file
// texts, and sizes as the user writes them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "memory_budget.h"
#include "sql/common/memory_budget.h"

namespace {

using Files = std::map<std::string, std::string>;

const char kV2Mounts[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Memory and cpu are separate hierarchies here, so a memory limit has to be sought under the mount
// whose options name memory.
const char kV1Mounts[] =
    "37 36 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "38 36 0:34 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

TEST(MemoryBudget, CgroupLimit) {
  const struct {
    const char *name;
    Files files;
    // Zero means no limit. Version 1 has no word for that and reports 9223372036854771712, the
    // largest signed 64-bit value rounded down to a 4096-byte page, which must come out as zero
    // too. A "max" in a child does not hide the 500000000 of its parent.
    size_t bytes;
  } cases[] = {
      {"v2 no limit", {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/a/memory.max", "max\n"}}, 0},
      {"v2 limit", {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/a/memory.max", "1073741824\n"}}, 1073741824},
      {"v2 a parent's tighter limit", {{"/proc/self/cgroup", "0::/a/b\n"}, {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/a/b/memory.max", "max\n"}, {"/sys/fs/cgroup/a/memory.max", "500000000\n"}}, 500000000},
      {"v1 limit", {{"/proc/self/cgroup", "5:memory:/job\n4:cpu:/\n"}, {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "268435456\n"}}, 268435456},
      {"v1 no limit is a huge number", {{"/proc/self/cgroup", "5:memory:/job\n"}, {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "9223372036854771712\n"}}, 0},
      {"v1 the cpu hierarchy is not looked at", {{"/proc/self/cgroup", "4:cpu:/job\n"}, {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu/job/memory.limit_in_bytes", "1000\n"}}, 0},
      {"nothing readable", {}, 0},
  };
  for (const auto &c : cases) {
    // Answers from the row's own files, and fails for other paths, as a missing file would.
    const tabulon::shell::ReadText read = [&](const std::string &path, std::string *text) {
      auto it = c.files.find(path);
      if (it == c.files.end()) return false;
      *text = it->second;
      return true;
    };
    EXPECT_EQ(tabulon::shell::cgroup_memory_limit(read), c.bytes) << c.name;
  }
}

TEST(MemoryBudget, Sizes) {
  // A round number keeps the percentages exact: 33.3% of it is 333000000. Units with an "i" are
  // powers of 1024, so 2GiB is 2147483648, while plain ones are powers of 1000. 99999999999TB is
  // about 10 to the 23rd, beyond 64 bits, and must be refused rather than wrap.
  const size_t available = 1000000000;  // what a percentage is of
  const struct {
    const char *text;
    bool ok;
    size_t bytes;
  } cases[] = {
      {"64MB", true, 64000000},       {"64 MB", true, 64000000},      {"64mb", true, 64000000},
      {"2GiB", true, 2147483648},     {"1.5GB", true, 1500000000},    {"512KiB", true, 524288},
      {"100KB", true, 100000},        {"4096", true, 4096},           {"4096B", true, 4096},
      {"80%", true, 800000000},       {"33.3%", true, 333000000},     {" 1 GB ", true, 1000000000},
      {"1TB", true, 1000000000000},   {"0", true, 0},
      {"", false, 0},                 {"MB", false, 0},               {"12XB", false, 0},
      {"-5MB", false, 0},             {"1.2.3MB", false, 0},          {"101%", false, 0},
      {"5 MB x", false, 0},           {"99999999999TB", false, 0},
  };
  for (const auto &c : cases) {
    size_t bytes = 0;
    std::string error;
    EXPECT_EQ(tabulon::sql::parse_memory_size(c.text, available, &bytes, &error), c.ok) << c.text;
    // The byte count is checked only on success; a refusal must instead quote the user's text in
    // its message.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    } else {
      EXPECT_NE(error.find(c.text), std::string::npos) << c.text << ": " << error;
    }
  }
}

TEST(MemoryBudget, ReservationsShareOneLimit) {
  tabulon::sql::MemoryBudget budget(100000);
  // Both reservations are given the budget's address, so it is declared before them and destroyed
  // after them.
  tabulon::sql::MemoryReservation a(&budget), b(&budget);
  EXPECT_TRUE(a.cover(60000));
  // 60000 and 50000 make 110000, over the limit of 100000. The refusal must leave a's share alone,
  // so that 30000 still fits in the remaining 40000.
  EXPECT_FALSE(b.cover(50000)) << "the two together pass the limit";
  EXPECT_TRUE(b.cover(30000));
  a.release();
  // cover takes the total wanted, not an addition: b already has 30000, and adding 90000 to that
  // would pass the limit even with a's share given back.
  EXPECT_TRUE(b.cover(90000));
  EXPECT_LE(budget.used(), budget.limit());
}

}  // namespace
