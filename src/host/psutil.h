// Host statistics for the system information answer: the host record
// (identity, load, task counts, CPU shares, memory, interfaces, disks) and the
// product's runner processes.
//
// Figures come from /proc, /sys, statvfs, getifaddrs and /etc/os-release, read
// afresh on every call; task counts and CPU shares come from one `top` run each,
// the process rows from a `ps` pipeline, each run as `bash -c <fixed command>`
// with no outside text in the command line (the name filter is applied after
// parsing). A reading that fails leaves its part absent, 0 or empty and prints
// its failure on standard output; no failure stops the other readings.
//
// JSON shapes (members in field order, through base/json.h):
//   - the host information, load and CPU records are flattened into the host
//     record; the host information and load keys are all left out when their
//     reading failed; "memory" is null when its reading failed;
//   - "network" and "disk" are null when empty; "ipv4"/"ipv6" are always lists
//     ([] when the interface has none of that family);
//   - `Processes` is a plain list, written null when empty: a holder that must
//     write [] for "no rows" keeps it as std::optional<Processes> and always sets
//     it (the system information answer does).
//   - 32-bit fields are written from their float value.
//
// Physical devices (disk rows): mounts whose file-system type /proc/filesystems
// lists without "nodev" (ext4, xfs, btrfs, vfat, ...), so pseudo, memory and
// network file systems (proc, tmpfs, overlay, nfs, ...) are left out; mounts come
// in /proc/self/mounts order, bind mounts included.
//
// Malformed `top` output (no colon, fewer than five values, nothing at all) gives
// zeros; a value that is not a number is 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace ordanix::host {

// Filled by the caller: the daemon's own uptime.
struct SysUptime {
  double TimeStart = 0;  // seconds since the service start time, with fraction
  int64_t TimeNow = 0;   // Unix seconds
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("uptime", &SysUptime::TimeStart), json::Field("time_now", &SysUptime::TimeNow)};
  }
};

struct HostInfo {
  std::string Hostname;
  uint64_t Uptime = 0;    // seconds since boot
  uint64_t BootTime = 0;  // Unix seconds
  uint64_t Procs = 0;     // processes
  std::string OS;         // "linux"
  std::string Platform;   // os-release ID
  std::string PlatformFamily;
  std::string PlatformVersion;  // os-release VERSION_ID
  std::string KernelVersion;
  std::string KernelArch;
  std::string VirtualizationSystem;  // "" when none was detected
  std::string VirtualizationRole;    // "guest" or ""
  std::string HostID;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("hostname", &HostInfo::Hostname),
                      json::Field("uptime", &HostInfo::Uptime),
                      json::Field("bootTime", &HostInfo::BootTime),
                      json::Field("procs", &HostInfo::Procs),
                      json::Field("os", &HostInfo::OS),
                      json::Field("platform", &HostInfo::Platform),
                      json::Field("platformFamily", &HostInfo::PlatformFamily),
                      json::Field("platformVersion", &HostInfo::PlatformVersion),
                      json::Field("kernelVersion", &HostInfo::KernelVersion),
                      json::Field("kernelArch", &HostInfo::KernelArch),
                      json::Field("virtualizationSystem", &HostInfo::VirtualizationSystem),
                      json::Field("virtualizationRole", &HostInfo::VirtualizationRole),
                      json::Field("hostId", &HostInfo::HostID)};
  }
};

struct LoadAvg {
  double Load1 = 0, Load5 = 0, Load15 = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("load1", &LoadAvg::Load1), json::Field("load5", &LoadAvg::Load5),
                      json::Field("load15", &LoadAvg::Load15)};
  }
};

// Percentages of CPU time; only user, system, idle and iowait are read.
struct CPUInfo {
  float User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, SoftIrq = 0, Steal = 0, Guest = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("user", &CPUInfo::User),     json::Field("nice", &CPUInfo::Nice),
                      json::Field("system", &CPUInfo::System), json::Field("idle", &CPUInfo::Idle),
                      json::Field("iowait", &CPUInfo::Iowait), json::Field("irq", &CPUInfo::Irq),
                      json::Field("softirq", &CPUInfo::SoftIrq), json::Field("steal", &CPUInfo::Steal),
                      json::Field("guest", &CPUInfo::Guest)};
  }
  bool operator==(const CPUInfo&) const = default;
};

struct CpuStat {
  int64_t RunningProcs = 0;
  int64_t TotalProcs = 0;
  int64_t LogicalProcessor = 0;
  CPUInfo CPU;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("running_procs", &CpuStat::RunningProcs),
                      json::Field("total_procs", &CpuStat::TotalProcs),
                      json::Field("logical_processor", &CpuStat::LogicalProcessor), json::Field("cpu", &CpuStat::CPU)};
  }
};

// Bytes. Used = total - free - buffers - page cache (reclaimable slab included),
// the figure `free` shows; UsedPercent = used / total * 100.
struct MemoryInfo {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
  uint64_t Free = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("total", &MemoryInfo::Total), json::Field("available", &MemoryInfo::Available),
                      json::Field("used", &MemoryInfo::Used), json::Field("used_percent", &MemoryInfo::UsedPercent),
                      json::Field("free", &MemoryInfo::Free)};
  }
};

// One interface with a hardware address. Addresses are "address/prefix length".
struct networkInfo {
  std::string Name;
  // Engaged from the start so that an empty list is written [] (never null).
  std::optional<std::vector<std::string>> Ipv4 = std::vector<std::string>{};
  std::optional<std::vector<std::string>> Ipv6 = std::vector<std::string>{};
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &networkInfo::Name), json::Field("ipv4", &networkInfo::Ipv4),
                      json::Field("ipv6", &networkInfo::Ipv6), json::Field("tx", &networkInfo::BytesSent),
                      json::Field("rx", &networkInfo::BytesRecv)};
  }
};

struct diskInfo {
  std::string Path;
  std::string Fstype;
  uint64_t Total = 0;
  uint64_t Free = 0;  // available to unprivileged users
  uint64_t Used = 0;
  double UsedPercent = 0;
  uint64_t InodesTotal = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("mount", &diskInfo::Path),
                      json::Field("fstype", &diskInfo::Fstype),
                      json::Field("total", &diskInfo::Total),
                      json::Field("available", &diskInfo::Free),
                      json::Field("used", &diskInfo::Used),
                      json::Field("used_percent", &diskInfo::UsedPercent),
                      json::Field("inodes_total", &diskInfo::InodesTotal),
                      json::Field("inodes_used", &diskInfo::InodesUsed),
                      json::Field("inodes_free", &diskInfo::InodesFree),
                      json::Field("inodes_used_percent", &diskInfo::InodesUsedPercent)};
  }
};

struct Resources {
  SysUptime VoktUptime;
  std::optional<HostInfo> Host;  // absent when the reading failed
  std::optional<LoadAvg> Load;   // absent when the reading failed
  CpuStat Cpu;
  std::optional<MemoryInfo> Memory;  // null when the reading failed
  std::vector<networkInfo> Network;
  std::vector<diskInfo> Disk;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ordanix_uptime", &Resources::VoktUptime), json::Embed(&Resources::Host),
                      json::Embed(&Resources::Load),   json::Embed(&Resources::Cpu),
                      json::Field("memory", &Resources::Memory), json::Field("network", &Resources::Network),
                      json::Field("disk", &Resources::Disk)};
  }
};

// The process row lives in a namespace of its own: runtime::Process is the
// spawner's child (runtime/process.h).
namespace psutil {

// One row of `ps aux`.
struct Process {
  std::string User;
  int64_t Pid = 0;
  float Cpu = 0;   // %CPU
  float Mem = 0;   // %MEM
  double Vsz = 0;  // bytes
  double Rss = 0;  // bytes
  std::string Tty;
  std::string Stat;
  std::string Start;
  std::string Time;
  std::string Command;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("user", &Process::User),   json::Field("pid", &Process::Pid),
                      json::Field("cpu", &Process::Cpu),     json::Field("mem", &Process::Mem),
                      json::Field("vsz", &Process::Vsz),     json::Field("rss", &Process::Rss),
                      json::Field("tty", &Process::Tty),     json::Field("stat", &Process::Stat),
                      json::Field("start", &Process::Start), json::Field("time", &Process::Time),
                      json::Field("command", &Process::Command)};
  }
  bool operator==(const Process&) const = default;
};

}  // namespace psutil

using Processes = std::vector<psutil::Process>;

// Fills every part of `r` but VoktUptime; runs `top` twice, one run after the other.
void GetResources(Resources& r);

// Appends the runner processes ("zqrunner") in `ps` order: by CPU share when
// `sortKey` is "cpu", otherwise by resident size; only those whose command
// contains `filter` (when not empty); at most `limit` rows when limit > 0.
void GetProcesses(Processes& list, std::string_view filter, std::string_view sortKey, int64_t limit);

}  // namespace ordanix::host
