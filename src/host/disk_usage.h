// The size of the file system that holds a path.
//
//   auto u = host::DiskUsage(endpointDir);
//   if (u.total != 0 && u.available < kReserve) skip();   // zeros: not measurable
#pragma once

#include <cstdint>
#include <string>

namespace ordanix::host {

// Byte counts; `available` is what unprivileged users may still use.
struct DiskUsageInfo {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t free = 0;
  uint64_t available = 0;
};

// Never fails: a path that cannot be measured reads as four zeros, which callers
// take as "unknown".
DiskUsageInfo DiskUsage(const std::string& path);

}  // namespace ordanix::host
