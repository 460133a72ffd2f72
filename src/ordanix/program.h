// The service object of ordanix: Start begins the daemon's activities on a task of
// their own (run), Stop ends them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ordanix/service.h"
#include "ordanix/service_logger.h"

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

  // Time between two ticks of the wait loop.
  static constexpr std::chrono::seconds kTick{60};

 private:
  std::unique_ptr<ServiceLogger> logger_ = NewConsoleLogger();
  bool interactive_;
  std::shared_ptr<StopSignal> exit_;
  std::string platform_;  // the service system the integration detected
};

}  // namespace ordanix::shell
