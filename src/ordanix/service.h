// The service integration of ordanix: the service definition, the systemd unit it
// installs, the service-manager commands behind the five actions, the detection of
// interactive running and the run that waits for a stop request.
//
// Tests point the unit directory and the service-manager command at a sandbox
// with ORDANIX_TEST_UNIT_DIR and ORDANIX_TEST_SYSTEMCTL; without them the unit goes
// to /etc/systemd/system/ and the command is "systemctl".
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ordanix/service_logger.h"

namespace ordanix::shell {

// What the service is; handed to the integration when the process starts.
struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Dependencies;  // unit lines, in order
  std::string Restart;                    // option Restart
  std::string SuccessExitStatus;          // option SuccessExitStatus
};

// The definition of the ZQ-ordanix service.
ServiceConfig OrdanixService();

// The actions a first argument may name, in this order.
inline constexpr std::array<std::string_view, 5> ControlAction = {"start", "stop", "restart", "install", "uninstall"};
bool IsControlAction(std::string_view arg);

// `Valid actions: ["start" "stop" "restart" "install" "uninstall"]` and a newline.
std::string ValidActionsLine();

// The unit file text for `def` running the executable at `exe` (absolute).
// Fails when the path cannot be written into a unit safely.
Result<std::string> UnitFileText(const ServiceConfig& def, const std::string& exe);

// Under the service manager when INVOCATION_ID is set or the parent is process 1.
bool Interactive();
bool InteractiveFrom(const char* invocationId, long parentPid);

class Service;

// What the integration drives: the service's own start and stop.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status Start(Service& s) = 0;
  virtual Status Stop(Service& s) = 0;
};

class Service {
 public:
  // Fails when the running executable cannot be found.
  static Result<std::unique_ptr<Service>> New(Interface& program, ServiceConfig def);

  // The display name (the name when it has none).
  std::string String() const;
  // "linux-systemd" where systemd runs the host, "linux-standalone" elsewhere.
  std::string Platform() const;
  const ServiceConfig& Definition() const { return def_; }
  const std::string& UnitPath() const { return unitPath_; }

  Status Install();
  Status Uninstall();
  Status Start();
  Status Stop();
  Status Restart();

  // Calls the program's Start, waits for SIGINT or SIGTERM, calls its Stop.
  Status Run();

  // The journal under the service manager, the plain logger in a terminal.
  Result<std::unique_ptr<ServiceLogger>> Logger(std::shared_ptr<ErrorQueue> errs) const;

 private:
  Service(Interface& program, ServiceConfig def, std::string exe, std::string unitPath, std::string systemctl)
      : program_(program), def_(std::move(def)), exe_(std::move(exe)), unitPath_(std::move(unitPath)),
        systemctl_(std::move(systemctl)) {}
  Status systemctl(const std::vector<std::string>& args) const;
  std::string unitName() const { return def_.Name + ".service"; }

  Interface& program_;
  ServiceConfig def_;
  std::string exe_;
  std::string unitPath_;
  std::string systemctl_;
};

// Carries out one of the five actions; failures read "Failed to <action> <service>: <reason>".
Status Control(Service& s, std::string_view action);

}  // namespace ordanix::shell
