// The figures the status clients read, and the two page parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace ordanix::metric::client {

struct DbStats {
  int64_t Active = 0;  // 1 when the database answered

  static constexpr auto JsonFields() { return std::tuple{json::Field("active", &DbStats::Active)}; }
};

// php-fpm's JSON status page (other members are ignored).
struct FpmStats {
  std::string Name;
  std::string ProcessManager;
  int64_t StartTime = 0;
  int64_t StartSince = 0;
  int64_t AcceptedConnTotal = 0;
  int64_t ListenQueue = 0;
  int64_t MaxListenQueue = 0;
  int64_t ListenQueueLength = 0;
  int64_t PhpProcesses = 0;
  int64_t MaxActiveProcesses = 0;
  int64_t MaxChildrenReached = 0;
  int64_t SlowRequests = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("pool", &FpmStats::Name),
                      json::Field("process manager", &FpmStats::ProcessManager),
                      json::Field("start time", &FpmStats::StartTime),
                      json::Field("start since", &FpmStats::StartSince),
                      json::Field("accepted conn", &FpmStats::AcceptedConnTotal),
                      json::Field("listen queue", &FpmStats::ListenQueue),
                      json::Field("max listen queue", &FpmStats::MaxListenQueue),
                      json::Field("listen queue len", &FpmStats::ListenQueueLength),
                      json::Field("processes", &FpmStats::PhpProcesses),
                      json::Field("max active processes", &FpmStats::MaxActiveProcesses),
                      json::Field("max children reached", &FpmStats::MaxChildrenReached),
                      json::Field("slow requests", &FpmStats::SlowRequests)};
  }
  bool operator==(const FpmStats&) const = default;
};

struct StubConnections {
  int64_t Active = 0;
  int64_t Accepted = 0;
  int64_t Handled = 0;
  int64_t Reading = 0;
  int64_t Writing = 0;
  int64_t Waiting = 0;
  bool operator==(const StubConnections&) const = default;
};

// nginx's stub-status page.
struct StubStats {
  StubConnections Connections;
  int64_t Requests = 0;
  bool operator==(const StubStats&) const = default;
};

struct ScheduleSvrStats {
  int64_t ScheduleSvrActive = 0;
  int64_t ScheduleSvrPid = 0;
  int64_t EtcdActive = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("schedule_svr_active", &ScheduleSvrStats::ScheduleSvrActive),
                      json::Field("schedule_svr_pid", &ScheduleSvrStats::ScheduleSvrPid),
                      json::Field("etcd_active", &ScheduleSvrStats::EtcdActive)};
  }
  bool operator==(const ScheduleSvrStats&) const = default;
};

// The body read as JSON into a new FpmStats.
Result<FpmStats> parseFpmStats(std::string_view body);

// The body scanned with the stub-status layout:
//   "Active connections: %d\nserver accepts handled requests\n%d %d %d\nReading: %d Writing: %d Waiting: %d\n"
// A %d takes an optional sign and decimal digits after optional blanks; a blank
// of the layout takes any number of blanks (none included); blanks before a line
// break, a "\r" before it and whatever follows the last one are ignored. A
// failure is "failed to scan template metrics: <reason>".
Result<StubStats> parseStubStats(std::string_view body);

}  // namespace ordanix::metric::client
