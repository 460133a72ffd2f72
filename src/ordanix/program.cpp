// Start, Stop and run of the daemon: the order in which its activities begin.
#include "ordanix/program.h"

#include <pthread.h>

#include <functional>
#include <string>
#include <thread>

#include "config/config.h"
#include "cronctl/controller.h"
#include "cronctl/watchers.h"
#include "log/logger.h"
#include "ordanix/pprof.h"
#include "ordanix/shell.h"
#include "services/serve.h"

namespace ordanix::shell {
namespace {

// Starts `body` on a thread of its own named `name`; it lives until the process ends.
void startTask(const char* name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    body();
  }).detach();
}

}  // namespace

void StopSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  raised_cv_.notify_all();
}

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return raised_cv_.wait_for(lock, timeout, [&] { return raised_; });
}

Status program::Start(Service& s) {
  logger_->Info(interactive_ ? "Running in terminal." : "Running under service manager.");
  exit_ = std::make_shared<StopSignal>();
  platform_ = s.Platform();
  startTask("run", [this] { (void)run(); });
  return {};
}

Status program::Stop(Service&) {
  logger_->Info("ordanix Stopping!");
  if (exit_) exit_->Raise();
  if (interactive_) Exit(0);
  return {};
}

Status program::run() {
  logger_->Infof("ordanix running on {}.", platform_);

  if (config::Cfg()->Cron.Enabled) {
    if (auto ok = cronctl::Run(); !ok) log::L().Error("cron controller start failed", log::Err(ok.error()));
  }
  if (config::Cfg()->Pprof.Enabled) runPprof();

  startTask("watch-logdir", [dir = config::Cfg()->Log.Path] { cronctl::WatchLogDir(dir); });
  startTask("watch-archive", [dir = config::Cfg()->Log.ArchiveDir] { cronctl::WatchArchiveDir(dir); });
  startTask("rest-api", [] { services::Serve(); });

  // The tick does nothing; it only bounds each wait.
  auto stop = exit_;
  while (!stop->WaitFor(kTick)) {
  }
  logger_->Warning("stop...");
  return {};
}

}  // namespace ordanix::shell
