// What the host gives this process: memory and processors, with the limits of
// its control group (version 1 or 2) taken into account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tuner/result.h"

namespace ordanix::tuner {

// Where /proc and the cgroup mount are; tests point these at a fake tree.
struct HostPaths {
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";
};

// The tightest memory limit of the process's control group and its ancestors,
// nothing when no limit is set.
std::optional<std::uint64_t> CgroupMemoryLimit(const HostPaths& paths);

// The host's memory (MemTotal), lowered to the control group's limit.
Result<std::uint64_t> HostMemory(const HostPaths& paths = {});

// The CPU quota of the process's control group in processors (quota/period),
// nothing when unlimited.
std::optional<double> CgroupCpuQuota(const HostPaths& paths);

// Processors this process may run on (its affinity mask), lowered to the
// control group's quota rounded up; at least 1.
unsigned AvailableCpus(const HostPaths& paths = {});

}  // namespace ordanix::tuner
