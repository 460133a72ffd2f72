// The service object of ordanix: Start begins the daemon's activities on a task of
// their own (run), Stop ends them. The program builds and owns the daemon's
// long-running parts, in start-up order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/component.h"
#include "ordanix/daemon_context.h"
#include "ordanix/service.h"
#include "ordanix/service_logger.h"
#include "telemetry/metrics_registry.h"

namespace ordanix::cronctl {
class Controller;
}

namespace ordanix::shell {

// Raised once; waiters wake at once.
class StopSignal {
 public:
  void Raise();
  // True when raised before `timeout` passed.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable raised_cv_;
  bool raised_ = false;
};

// What the program builds at start for the API server and the exporter and
// hands to them; lives from StartParts to StopParts, longer than the parts.
class program final : public Interface {
 public:
  explicit program(bool interactive) : interactive_(interactive) {}

  // The service logger comes from the service, which is made after the program.
  void UseLogger(std::unique_ptr<ServiceLogger> logger) { logger_ = std::move(logger); }
  ServiceLogger& Logger() { return *logger_; }

  Status Start(Service& s) override;
  Status Stop(Service& s) override;

  // The daemon's body; returns when the stop signal is raised.
  Status run();

  // Builds and starts the parts the configuration asks for, in start-up order; a
  // part that cannot start is logged and left out, the others go on.
  void StartParts();
  // Stops the parts in reverse order and drops them (they join their threads),
  // then the daemon context. The daemon itself ends by _Exit without it; tests use it.
  void StopParts();

  // Time between two ticks of the wait loop.
  static constexpr std::chrono::seconds kTick{60};
  // How long Stop waits for the children it killed to be reaped.
  static constexpr std::chrono::seconds kReapBound{2};

 private:
  std::unique_ptr<ServiceLogger> logger_ = NewConsoleLogger();
  bool interactive_;
  std::shared_ptr<StopSignal> exit_;
  std::string platform_;  // the service system the integration detected
  // Made by StartParts, dropped by StopParts after the parts it was handed to.
  std::unique_ptr<DaemonContext> ctx_;
  std::vector<std::unique_ptr<Component>> parts_;  // in start-up order
  // The process ends without stopping the parts, but not with their children
  // left running: Stop kills the cron controller's (PHP jobs, state commands).
  std::mutex cronMu_;  // guards cron_
  cronctl::Controller* cron_ = nullptr;  // owned by parts_ once started
  std::jthread runTask_;
};

}  // namespace ordanix::shell
