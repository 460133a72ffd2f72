// statvfs in fragment units: f_frsize is the unit of the block counts, f_bsize
// only the preferred I/O size, and the two differ on some file systems.
#include "host/disk_usage.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace ordanix::host {

DiskUsageInfo DiskUsage(const std::string& path) {
  struct statvfs st{};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {};
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  DiskUsageInfo u;
  u.total = static_cast<uint64_t>(st.f_blocks) * unit;
  u.used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * unit;
  u.free = static_cast<uint64_t>(st.f_bfree) * unit;
  u.available = static_cast<uint64_t>(st.f_bavail) * unit;
  return u;
}

}  // namespace ordanix::host
