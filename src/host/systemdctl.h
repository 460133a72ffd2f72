// Host control through systemd and signals: list units, tell whether a unit is
// active, start/stop/reload a unit and wait for its job, kill a process.
//
// Every systemd operation opens its own D-Bus connection (the manager's private
// socket first, then the system bus) and closes it on the way out; nothing is
// kept between calls. All calls of one operation, including the wait for a job's
// JobRemoved signal, share one bound (30 seconds unless BusOptions say
// otherwise): a job that never reports fails the operation with a timeout error
// instead of holding the caller.
//
// JSON: "services" in the REST answer is a list of UnitStatus written as they
// are (five texts, keys in field order). A failed listing yields no list, which
// the caller writes as null.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ordanix::host {

// One loaded unit, its texts copied from systemd's unit listing.
struct UnitStatus {
  std::string Name;
  std::string Description;
  std::string LoadState;
  std::string ActiveState;
  std::string SubState;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &UnitStatus::Name), json::Field("description", &UnitStatus::Description),
                      json::Field("load_state", &UnitStatus::LoadState),
                      json::Field("active_state", &UnitStatus::ActiveState),
                      json::Field("sub_state", &UnitStatus::SubState)};
  }
  bool operator==(const UnitStatus&) const = default;
};

using ServiceList = std::vector<UnitStatus>;

// Where an operation connects and how long it may take. An empty address means
// the default: the environment variables ORDANIX_SYSTEMD_PRIVATE_SOCKET and
// ORDANIX_SYSTEM_BUS_ADDRESS, read at each connection, and without them
// /run/systemd/private and sd-bus's system bus (DBUS_SYSTEM_BUS_ADDRESS or the
// standard socket). Tests point these at a bus of their own, and shorten the
// bound to see a job that never reports fail.
struct BusOptions {
  std::string privateSocket;
  std::string systemBus;
  std::chrono::milliseconds operationTimeout{30000};
};

// Loaded units; "" or "*" lists all, anything else is one shell-style pattern
// (no filter on state). Units come in systemd's order.
Result<std::vector<UnitStatus>> ListUnits(std::string_view pattern, const BusOptions& bus = {});

// True exactly when the unit's "ActiveState" is "active".
Result<bool> IsServiceRunning(std::string_view name, const BusOptions& bus = {});

// "stop", "start" or "reload" (reload-or-restart) with mode "replace", then waits
// for the job's result: "done" is success, any other result the job-result
// table's error. Any other operation fails at once with "upsupport operation type"
// without connecting.
Status OperateService(std::string_view name, std::string_view operation, const BusOptions& bus = {});

// Signals the process: SIGKILL when `force`, else SIGTERM. `pidText` must be a
// decimal number (a leading "+" allowed) in 1..pid_max (read from
// /proc/sys/kernel/pid_max); anything else, pid 1 and this process or any of its
// threads are refused before any signal. The signal goes through a pidfd, so a pid
// that was reused between lookup and signal is never hit, and an exited pid or a
// thread id of another process is "does not exist".
Status KillProcess(std::string_view pidText, bool force);

// Error text for a job's result ("" for "done"); exposed for tests and logs.
std::string_view JobResultText(std::string_view result);

}  // namespace ordanix::host
