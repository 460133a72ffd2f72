// Host memory and processor detection.
#include "tuner/host.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace ordanix::tuner {
namespace {

// Works out how much memory and how many processors this process can use, by taking the machine's
// figure and lowering it to the tightest control group limit. Both limit searches go the same way:
// read the process's entries from self/cgroup, pick version 1 or 2 files by whether the controller
// list is empty, try each candidate mount with the group's directory and its ancestors, and keep
// the smallest number. Files that are absent or do not parse are skipped, so a missing limit is
// not an error. Nothing is cached; each call reads the files again.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The whole text must be a number once trailing newlines and spaces are cut: "1048576\n" gives
// 1048576, while "max", "12kB" and empty text give nothing. A number too large for T gives nothing
// as well, instead of wrapping.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

struct CgroupEntry {
  std::string controllers;  // "" for the unified (version 2) hierarchy
  std::string path;
};

std::vector<CgroupEntry> ReadCgroupEntries(const HostPaths& paths) {
  std::vector<CgroupEntry> entries;
  auto text = ReadSmallFile(paths.proc + "/self/cgroup");
  if (!text) return entries;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controller-list:path"
    auto first = line.find(':');
    // Only the first two colons split the line, so a path with colons of its own stays whole:
    // "0::/a:b" gives an empty controller list and the path "/a:b".
    auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    entries.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return entries;
}

// Whole names are compared, because a plain substring search for "cpu" would also hit "cpuset" and
// "cpuacct".
bool HasController(const std::string& list, std::string_view name) {
  std::istringstream parts(list);
  std::string part;
  while (std::getline(parts, part, ',')) {
    if (part == name) return true;
  }
  return false;
}

// The directories of `rel` and of its ancestors below `mount`, deepest first.
// Inside a container the group's own path is often not visible under the mount
// (the mount is the group itself), so the mount directory is always included.
std::vector<std::string> GroupDirs(const std::string& mount, std::string rel) {
  std::vector<std::string> dirs;
  while (!rel.empty() && rel != "/") {
    dirs.push_back(mount + rel);
    auto slash = rel.find_last_of('/');
    // A slash at position 0 means the topmost group was just added, and the empty string ends the
    // loop. With mount "/m", "/a/b" gives "/m/a/b", "/m/a" and finally "/m".
    rel = slash == std::string::npos || slash == 0 ? std::string() : rel.substr(0, slash);
  }
  dirs.push_back(mount);
  return dirs;
}

// Mount points of the version 1 hierarchy carrying `controller`.
std::vector<std::string> V1Mounts(const HostPaths& paths, const CgroupEntry& entry, std::string_view controller) {
  std::vector<std::string> mounts{paths.cgroup + "/" + std::string(controller)};
  // Controllers can share a hierarchy: for "cpu,cpuacct" both "cpu" and "cpu,cpuacct" are tried.
  // If the two names lead to the same directory, reading a limit twice does not change the
  // minimum.
  if (entry.controllers != controller) mounts.push_back(paths.cgroup + "/" + entry.controllers);
  return mounts;
}

// Mount points of the unified hierarchy: the cgroup root itself, or
// "unified" below it on hybrid hosts.
std::vector<std::string> V2Mounts(const HostPaths& paths) {
  return {paths.cgroup, paths.cgroup + "/unified"};
}

void Lower(std::optional<std::uint64_t>& limit, std::uint64_t value) {
  if (!limit || value < *limit) limit = value;
}

}  // namespace

std::optional<std::uint64_t> CgroupMemoryLimit(const HostPaths& paths) {
  // Version 1 reports "no limit" as a huge page-aligned number.
  constexpr std::uint64_t kV1Unlimited = std::uint64_t{1} << 62;
  // A group is also bound by its ancestors' limits, so the search does not stop at the first file
  // found; the smallest value over all directories wins, in whatever order they are visited.
  std::optional<std::uint64_t> limit;
  for (const CgroupEntry& entry : ReadCgroupEntries(paths)) {
    if (entry.controllers.empty()) {
      for (const auto& mount : V2Mounts(paths)) {
        for (const auto& dir : GroupDirs(mount, entry.path)) {
          auto text = ReadSmallFile(dir + "/memory.max");
          if (!text) continue;
          if (auto value = ParseNumber<std::uint64_t>(*text)) Lower(limit, *value);  // "max" does not parse
        }
      }
    } else if (HasController(entry.controllers, "memory")) {
      for (const auto& mount : V1Mounts(paths, entry, "memory")) {
        for (const auto& dir : GroupDirs(mount, entry.path)) {
          auto text = ReadSmallFile(dir + "/memory.limit_in_bytes");
          if (!text) continue;
          auto value = ParseNumber<std::uint64_t>(*text);
          if (value && *value < kV1Unlimited) Lower(limit, *value);
        }
      }
    }
  }
  return limit;
}

Result<std::uint64_t> HostMemory(const HostPaths& paths) {
  auto meminfo = ReadSmallFile(paths.proc + "/meminfo");
  if (!meminfo) return Fail("cannot read {}/meminfo to find the host's memory; give --memory", paths.proc);
  std::istringstream lines(*meminfo);
  std::string line;
  std::optional<std::uint64_t> total;
  while (std::getline(lines, line)) {
    // "MemTotal:       24571364 kB"
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    std::uint64_t kb = 0;
    std::string unit;
    // The value is in kilobytes: 24571364 kB becomes 25161076736 bytes. A line with a different
    // unit leaves the total unset, which ends in the error below.
    if (fields >> kb >> unit && unit == "kB") total = kb * 1024;
  }
  if (!total || *total == 0) return Fail("cannot find MemTotal in {}/meminfo; give --memory", paths.proc);
  // A limit above the physical memory is ignored, since the group cannot use more than the machine
  // has.
  if (auto limit = CgroupMemoryLimit(paths); limit && *limit < *total) return *limit;
  return *total;
}

std::optional<double> CgroupCpuQuota(const HostPaths& paths) {
  std::optional<double> quota;
  auto lower = [&](double value) {
    // Zero is dropped here, so a quota of 0 cannot become the minimum and hide a real one.
    if (value > 0 && (!quota || value < *quota)) quota = value;
  };
  for (const CgroupEntry& entry : ReadCgroupEntries(paths)) {
    if (entry.controllers.empty()) {
      for (const auto& mount : V2Mounts(paths)) {
        for (const auto& dir : GroupDirs(mount, entry.path)) {
          // "max 100000" or "<quota> <period>" in microseconds
          auto text = ReadSmallFile(dir + "/cpu.max");
          if (!text) continue;
          std::istringstream fields(*text);
          std::string max;
          std::string period;
          if (!(fields >> max >> period)) continue;
          // With "150000 100000" the quota is 1.5 processors; with "max 100000" the first field
          // does not parse, and this directory sets no limit.
          auto q = ParseNumber<std::uint64_t>(max);
          auto p = ParseNumber<std::uint64_t>(period);
          if (q && p && *p > 0) lower(static_cast<double>(*q) / static_cast<double>(*p));
        }
      }
    } else if (HasController(entry.controllers, "cpu")) {
      for (const auto& mount : V1Mounts(paths, entry, "cpu")) {
        for (const auto& dir : GroupDirs(mount, entry.path)) {
          auto q = ReadSmallFile(dir + "/cpu.cfs_quota_us");
          auto p = ReadSmallFile(dir + "/cpu.cfs_period_us");
          if (!q || !p) continue;
          auto quota_us = ParseNumber<std::int64_t>(*q);  // -1: unlimited
          auto period_us = ParseNumber<std::int64_t>(*p);
          if (quota_us && period_us && *quota_us > 0 && *period_us > 0) {
            lower(static_cast<double>(*quota_us) / static_cast<double>(*period_us));
          }
        }
      }
    }
  }
  return quota;
}

unsigned AvailableCpus(const HostPaths& paths) {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  // The affinity call can fail, for instance when the kernel's mask is larger than cpu_set_t; the
  // count of online processors then stands in, and 1 if that is unknown too.
  if (cpus == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  if (auto quota = CgroupCpuQuota(paths)) {
    // Rounding up keeps a partial processor usable: 1.5 counts as 2 and 0.5 as 1. The minimum
    // means that a quota of 8 on a 4-processor mask still gives 4.
    cpus = std::min(cpus, static_cast<unsigned>(std::max(1.0, std::ceil(*quota))));
  }
  return cpus;
}

}  // namespace ordanix::tuner
