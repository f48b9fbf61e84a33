#include <gtest/gtest.h>

#include "util/cpu_count.hpp"

namespace velta::util {
namespace {

TEST(CpuCount, QuotaRoundsUpAndNeedsPositiveValues) {
  EXPECT_EQ(cpus_from_quota(150000, 100000), std::optional<std::size_t>(2));
  EXPECT_EQ(cpus_from_quota(100000, 100000), std::optional<std::size_t>(1));
  EXPECT_EQ(cpus_from_quota(50000, 100000), std::optional<std::size_t>(1));
  EXPECT_EQ(cpus_from_quota(-1, 100000), std::nullopt);
  EXPECT_EQ(cpus_from_quota(100000, 0), std::nullopt);
}

TEST(CpuCount, ParsesCgroupV2CpuMax) {
  EXPECT_EQ(parse_cpu_max("400000 100000\n"), std::optional<std::size_t>(4));
  EXPECT_EQ(parse_cpu_max("max 100000\n"), std::nullopt);
  EXPECT_EQ(parse_cpu_max("garbage"), std::nullopt);
  EXPECT_EQ(parse_cpu_max(""), std::nullopt);
}

TEST(CpuCount, FindsTheCgroupFolderOfEachHierarchy) {
  const char* proc_cgroup =
      "4:memory:/job/7\n"
      "1:cpu,cpuacct:/job/7\n"
      "0::/job/7\n";
  const char* mountinfo =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "41 31 0:38 /job /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  EXPECT_EQ(cgroup_dir(proc_cgroup, mountinfo, ""), std::optional<std::string>("/sys/fs/cgroup/unified/7"));
  EXPECT_EQ(cgroup_dir(proc_cgroup, mountinfo, "cpu"), std::optional<std::string>("/sys/fs/cgroup/cpu,cpuacct/job/7"));
  EXPECT_EQ(cgroup_dir("0::/\n", "41 31 0:38 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", ""),
            std::optional<std::string>("/sys/fs/cgroup"));
  EXPECT_EQ(cgroup_dir(proc_cgroup, "", "cpu"), std::nullopt);
}

TEST(CpuCount, IsAtLeastOneAndCached) {
  auto first = available_cpus();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(available_cpus(), first);
}

}  // namespace
}  // namespace velta::util
