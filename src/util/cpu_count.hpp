#pragma once
// Number of CPUs available to the process: a cgroup CPU quota when one is set (v2 cpu.max, else
// v1 cpu.cfs_quota_us / cpu.cfs_period_us), else the CPUs in the affinity mask, else the online
// processors; never below 1. Computed once and cached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta::util {

std::size_t available_cpus();

// The pieces below are exposed for tests.

// CPUs granted by a quota of `quota` per `period` (rounded up, at least 1); none when the quota
// is not positive or the period is 0.
std::optional<std::size_t> cpus_from_quota(std::int64_t quota, std::int64_t period);

// "150000 100000" gives 2; "max 100000" and malformed text give none.
std::optional<std::size_t> parse_cpu_max(std::string_view text);

// Folder of the process's cgroup for `controller` ("" for the unified v2 hierarchy), found from
// the texts of /proc/self/cgroup and /proc/self/mountinfo.
std::optional<std::string> cgroup_dir(std::string_view proc_cgroup, std::string_view mountinfo,
                                      std::string_view controller);

// The cgroup quota of this process, if any.
std::optional<std::size_t> cgroup_cpu_quota();

}  // namespace velta::util
