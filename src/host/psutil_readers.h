// The readers and parsers behind GetResources and GetProcesses, with the seam
// the tests use: a root directory put in front of /proc, /sys and /etc, and the
// shell program the commands run under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/psutil.h"

namespace ordanix::host::psutil {

struct HostSource {
  std::string root;            // prefix of /proc, /sys and /etc; "" is the host itself
  std::string shell = "bash";  // run with "-c" and the command line; looked up on PATH without '/'
};

// The fixed command lines.
inline constexpr std::string_view kTopTasksCommand = "top -b -n 1 | grep Tasks:";
inline constexpr std::string_view kTopCpuCommand = "top -b -n 1 | grep Cpu";
inline constexpr std::string_view kPsCommandByCpu = " ps -aux  --sort=-%cpu |grep zqrunner  |grep -v \"grep\"";
inline constexpr std::string_view kPsCommandByRss = " ps -aux  --sort=-rss |grep zqrunner  |grep -v \"grep\"";
// The `ps` command line for a sort key.
std::string_view PsCommand(std::string_view sortKey);

// ---- parsers of command output (pure) ----

// The "Tasks:" line: total and running counts; false (counts untouched) when it does not match.
bool ParseTopTasks(std::string_view out, int64_t& total, int64_t& running);
// The "Cpu" line of either form into user, system, idle and iowait; zeros when malformed.
CPUInfo ParseTopCpu(std::string_view out);
// `ps aux` lines (ten fields or more) into rows, with the filter and limit applied.
void ParsePsLines(std::string_view out, std::string_view filter, int64_t limit, Processes& list);

// ---- parsers of kernel files (pure) ----

Result<LoadAvg> ParseLoadAvg(std::string_view text);
Result<MemoryInfo> ParseMemInfo(std::string_view text);
// "0-3,6,8-9" -> 7.
Result<int64_t> ParseCpuList(std::string_view text);

struct NetCounters {
  std::string name;
  uint64_t rx = 0, tx = 0;
};
Result<std::vector<NetCounters>> ParseNetDev(std::string_view text);

// One interface as getifaddrs lists it.
struct Interface {
  std::string name;
  std::string hardwareAddr;  // "aa:bb:cc:dd:ee:ff", "" when none
  std::vector<std::string> addrs;  // "address/prefix"
};
// The rows of "network" from interfaces and counters (skip rules applied).
std::vector<networkInfo> BuildNetworkInfo(const std::vector<Interface>& interfaces,
                                          const std::vector<NetCounters>& counters);

struct Partition {
  std::string device, mountpoint, fstype;
};
// Mounts of file systems that /proc/filesystems lists without "nodev".
std::vector<Partition> PhysicalPartitions(std::string_view mounts, std::string_view filesystems);

// os-release NAME=value lines (quotes removed).
struct OsRelease {
  std::string id, idLike, versionId;
};
OsRelease ParseOsRelease(std::string_view text);
std::string PlatformFamily(const OsRelease& os);

// ---- readers (each fills its part of `r`; the error is for tests, callers ignore it) ----

Status getHostInfo(const HostSource& src, Resources& r);
Status getLoadAvg(const HostSource& src, Resources& r);
int64_t logicalProcessors(const HostSource& src);
Status getProcTasks(const HostSource& src, Resources& r);
Status getCPU(const HostSource& src, Resources& r);
Status getMemoryInfo(const HostSource& src, Resources& r);
Status getNetworkInfo(const HostSource& src, Resources& r);
Status getDiskInfo(const HostSource& src, Resources& r);
Status getProcs(const HostSource& src, Processes& list, std::string_view filter, std::string_view sortKey,
                int64_t limit);

// The interfaces of this host (getifaddrs), ordered by interface index.
Result<std::vector<Interface>> ListInterfaces();

void GetResources(const HostSource& src, Resources& r);

}  // namespace ordanix::host::psutil
