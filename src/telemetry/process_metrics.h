// The standard process metrics every exporter carries, read from /proc on each
// scrape: CPU time, resident and virtual memory, open and maximum descriptors,
// and the start time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "base/error.h"

namespace ordanix::telemetry {

struct ProcessStats {
  double cpuSeconds = 0;       // user + system
  double residentBytes = 0;
  double virtualBytes = 0;
  double openFds = 0;
  double maxFds = 0;           // the soft limit; -1 for unlimited
  double startTimeSeconds = 0; // since 1970-01-01 UTC
};

// Reads the figures of process `pid` ("self" or a number) below `procRoot`.
Result<ProcessStats> ReadProcessStats(const std::string& procRoot = "/proc", const std::string& pid = "self");

// Parses the text of /proc/<pid>/stat into the CPU, memory and start figures
// (start time relative to boot, in seconds); the parts of ReadProcessStats that
// tests can feed.
Result<ProcessStats> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize);

class ProcessCollector : public prometheus::Collectable {
 public:
  explicit ProcessCollector(std::string procRoot = "/proc", std::string pid = "self")
      : procRoot_(std::move(procRoot)), pid_(std::move(pid)) {}
  // Nothing when /proc cannot be read.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string procRoot_;
  std::string pid_;
};

}  // namespace ordanix::telemetry
