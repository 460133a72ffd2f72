// Mounted physical file systems and their usage (statvfs).
//
// "Physical" is a file-system type that /proc/filesystems lists without "nodev":
// it needs a block device. That leaves out pseudo file systems (proc, sysfs,
// cgroup), memory ones (tmpfs), overlays and network mounts, so a hung NFS server
// can never stall statvfs here.
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "base/read_file.h"
#include "base/split.h"
#include "host/psutil_readers.h"
#include "host/psutil_text.h"

namespace ordanix::host::psutil {
namespace {

using text::Fields;
using text::Print;

// The kernel writes blank, tab, line end and backslash in mount fields as \ooo.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : static_cast<double>(part) / static_cast<double>(whole) * 100;
}

}  // namespace

std::vector<Partition> PhysicalPartitions(std::string_view mounts, std::string_view filesystems) {
  std::set<std::string, std::less<>> physical;
  for (const auto line : base::Split(filesystems, '\n')) {
    const auto f = Fields(line);
    if (f.size() == 1) physical.emplace(f[0]);
  }
  std::vector<Partition> out;
  for (const auto line : base::Split(mounts, '\n')) {
    const auto f = Fields(line);
    if (f.size() < 3) continue;
    const std::string fstype = unescapeOctal(f[2]);
    if (!physical.contains(fstype)) continue;
    out.push_back({unescapeOctal(f[0]), unescapeOctal(f[1]), fstype});
  }
  return out;
}

Status getDiskInfo(const HostSource& src, Resources& r) {
  auto filesystems = base::ReadRegularFile(src.root + "/proc/filesystems", {.maxBytes = 1 << 20});
  auto mounts = filesystems ? base::ReadRegularFile(src.root + "/proc/self/mounts", {.maxBytes = 16 << 20})
                            : Result<std::string>(Fail(std::move(filesystems.error())));
  if (!mounts) {
    Print("Failed to get disk partitions: " + mounts.error().Text());
    return Fail(std::move(mounts.error()));
  }
  for (const auto& part : PhysicalPartitions(*mounts, *filesystems)) {
    diskInfo row;
    row.Path = part.mountpoint;
    struct statvfs st {};
    int rc;
    do rc = ::statvfs(part.mountpoint.c_str(), &st);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      Print("Failed to get disk usage for " + part.mountpoint + ": " + ErrnoText(err));
      r.Disk.push_back(std::move(row));
      continue;
    }
    const uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    row.Fstype = part.fstype;
    row.Total = static_cast<uint64_t>(st.f_blocks) * block;
    row.Free = static_cast<uint64_t>(st.f_bavail) * block;
    row.Used = (static_cast<uint64_t>(st.f_blocks) - static_cast<uint64_t>(st.f_bfree)) * block;
    row.UsedPercent = percent(row.Used, row.Used + row.Free);
    row.InodesTotal = st.f_files;
    row.InodesFree = st.f_ffree;
    row.InodesUsed = row.InodesTotal >= row.InodesFree ? row.InodesTotal - row.InodesFree : 0;
    row.InodesUsedPercent = percent(row.InodesUsed, row.InodesTotal);
    r.Disk.push_back(std::move(row));
  }
  return {};
}

}  // namespace ordanix::host::psutil
