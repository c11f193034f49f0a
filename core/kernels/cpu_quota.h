#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qwen3_asr {

// Processors that the CPU quota of one cgroup directory allows, rounded up (at least 1): from
// cgroup v2's "cpu.max" ("<quota> <period>" in microseconds, "max <period>" for no quota), else
// from cgroup v1's "cpu.cfs_quota_us" and "cpu.cfs_period_us" (a quota of -1 for none). Nothing
// when the directory sets no quota or its files are missing or unreadable.
std::optional<int> CgroupCpuLimit(const std::filesystem::path& directory);

// The smallest CgroupCpuLimit among the cgroups that `membership` (the text of
// /proc/self/cgroup) names and their ancestors, under `mount_root` (/sys/fs/cgroup): the
// v2 hierarchy at the root itself, a v1 "cpu" controller in the folder named after its
// controllers ("cpu,cpuacct") or "cpu". Nothing when none sets a quota.
std::optional<int> CgroupCpuLimit(const std::string& membership,
                                  const std::filesystem::path& mount_root);

// The same for this process: /proc/self/cgroup under /sys/fs/cgroup.
std::optional<int> ProcessCpuLimit();

}  // namespace qwen3_asr
