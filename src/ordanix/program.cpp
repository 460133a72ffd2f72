// Start, Stop and run of the daemon: the order in which its activities begin.
#include "ordanix/program.h"

#include <pthread.h>

#include <string>
#include <thread>

#include "config/config.h"
#include "config/watch.h"
#include "cronctl/controller.h"
#include "cronctl/pipeline.h"
#include "cronctl/watchers.h"
#include "log/logger.h"
#include "ordanix/pprof.h"
#include "ordanix/shell.h"
#include "runtime/limits.h"
#include "runtime/process.h"
#include "services/exporter.h"
#include "services/k8s/handlers.h"
#include "services/serve.h"
#include "services/status_page.h"
#include "telemetry/own_metrics.h"

namespace ordanix::shell {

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
  (void)logger_->Info(interactive_ ? "Running in terminal." : "Running under service manager.");
  exit_ = std::make_shared<StopSignal>();
  platform_ = s.Platform();
  runTask_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "run");
    (void)run();  // it logs its own failures
  });
  return {};
}

Status program::Stop(Service&) {
  (void)logger_->Info("ordanix Stopping!");
  // The system log is not the only place an operator looks: ordanix.log says so too.
  log::L().Info("ordanix Stopping!");
  bool ended = false;
  {
    std::lock_guard lock(cronMu_);
    if (cron_) {
      cron_->EndChildren();
      ended = true;
    }
  }
  // Reaped by their runs before the process ends: a zombie handed to init keeps
  // the unit's control group from going away with the unit.
  if (ended && !runtime::WaitNoChildren(Ctx::WithTimeout(kReapBound)))
    log::L().Warn("children of the daemon still running at its end");
  if (exit_) exit_->Raise();
  if (interactive_) Exit(0);
  return {};
}

namespace {

// The parts log the failures they foresee themselves; the returned text is
// logged here too, so that one they did not (a thread that could not be made)
// is not lost.
bool started(std::string_view part, const Status& ok) {
  if (ok) return true;
  log::L().Warn("part not started", log::String("part", part), log::Err(ok.error()));
  return false;
}

}  // namespace

void program::StartParts() {
  const auto cfg = config::Cfg();
  // Many client connections must not starve the reads of the key file and .env.
  if (auto fds = RaiseDescriptorLimit(); !fds)
    log::L().Warn("raising the descriptor limit failed", log::Err(fds.error()));

  if (!ctx_) {
    ctx_ = std::make_unique<DaemonContext>();
    ctx_->rpc = std::make_shared<rpcs::Clients>(cfg->Service.DialerTimeout, cfg->Service.MaxRoutineNum);
    // Without its loops the node calls fail, each with its reason logged.
    (void)started("rpc loops", ctx_->rpc->Start());
    ctx_->ruleTasks = std::make_shared<runtime::Executor>(
        runtime::ExecutorOptions{.stackSize = 256 * 1024, .idleTimeout = std::chrono::milliseconds(60000)});
    ctx_->watchdog = std::make_shared<models::Watchdog>();
    // On the registry from the start, so that a scrape shows the zeros before the first event.
    ctx_->registry = std::make_unique<telemetry::Registry>(/*withProcessMetrics=*/true);
    (void)telemetry::RegisterOwnMetrics(*ctx_->registry);  // a fresh registry cannot refuse them
  }
  services::ApiServerDeps apiDeps;

  if (cfg->Cron.Enabled) {
    // plans, state jobs, pushes
    auto pipeline = std::make_shared<cronctl::SchedulerPipeline>(
        cronctl::SchedulerOptions{.rpc = ctx_->rpc, .ruleTasks = ctx_->ruleTasks, .settings = ctx_->settings});
    auto cron = std::make_unique<cronctl::Controller>(
        cronctl::ControllerDeps{.pipeline = pipeline, .settings = ctx_->settings, .watchdog = ctx_->watchdog});
    {
      // Before Start: the first refresh already starts the tenants' runs.
      std::lock_guard lock(cronMu_);
      cron_ = cron.get();
    }
    // Returns after the first refresh; it logs what went wrong inside.
    if (auto ok = cron->Start(); ok) {
      // POST /refresh/tenant runs the controller's refresh in the request's task.
      // The API server stops before the controller (reverse start-up order).
      apiDeps.refreshTenants = [c = cron.get()] { c->RefreshTask(); };
      // The status page lists the tenants; its other checks read the configuration.
      auto& sources = apiDeps.statusPage.sources;
      sources.tenants = [c = cron.get()] {
        std::vector<services::status::TenantView> tenants;
        for (auto& [name, ccUuid] : c->TenantNames()) tenants.push_back({name, ccUuid});
        return std::optional(std::move(tenants));
      };
      sources.nodes = [pipeline]() -> std::optional<std::vector<services::status::NodeView>> {
        auto checks = pipeline->Nodes();
        if (!checks) return std::nullopt;
        std::vector<services::status::NodeView> nodes;
        for (auto& n : *checks)
          nodes.push_back({n.CcUUID, n.ObjUUID, n.ObjName, n.Address, n.Online, n.At, n.LastError, n.LastErrorAt});
        return nodes;
      };
      parts_.push_back(std::move(cron));
    } else {
      log::L().Error("cron controller start failed", log::Err(ok.error()));
      std::lock_guard lock(cronMu_);
      cron_ = nullptr;
    }
  }
  if (cfg->Pprof.Enabled) {
    auto pprof = std::make_unique<PprofServer>(cfg->Pprof.IP, cfg->Pprof.Port);
    // A failure is logged by the endpoint; the daemon goes on without it.
    if (started("pprof", pprof->Start())) parts_.push_back(std::move(pprof));
  }
  // Both watchers log their own failures and the daemon goes on without them.
  auto logs = std::make_unique<cronctl::LogDirWatcher>(cfg->Log.Path);
  if (started("log watcher", logs->Start())) parts_.push_back(std::move(logs));
  auto archive = std::make_unique<cronctl::ArchiveDirWatcher>(cfg->Log.ArchiveDir);
  if (started("archive watcher", archive->Start())) parts_.push_back(std::move(archive));

  apiDeps.k8s = services::k8s::Handlers(std::make_shared<const services::k8s::ClientState>());
  // The collectors and /metrics are set up before the API listens.
  services::registerCollector(*ctx_->registry, ctx_->rpc);
  apiDeps.metrics = services::MetricsHandler(*ctx_->registry);
  apiDeps.statusPage.registry = ctx_->registry.get();
  apiDeps.statusPage.own = telemetry::OwnMetrics();
  apiDeps.rpc = ctx_->rpc;
  auto api = std::make_unique<services::ApiServer>(std::move(apiDeps));
  // A failed listen is logged as "Service Start Failed."; the rest goes on.
  if (started("api", api->Start())) parts_.push_back(std::move(api));
}

void program::StopParts() {
  {
    std::lock_guard lock(cronMu_);
    cron_ = nullptr;
  }
  while (!parts_.empty()) {
    parts_.back()->Stop();
    parts_.pop_back();
  }
  // Then the machinery they were handed: the loops end here even where a
  // collector still holds the clients (its calls do not need them), and the
  // rule tasks' executor waits for a task still running.
  if (ctx_) {
    ctx_->rpc->Stop();
    ctx_.reset();
  }
  // The configuration module keeps its watch for the life of the process.
  if (auto* watch = config::ConfigWatch()) watch->Stop();
}

Status program::run() {
  (void)logger_->Infof("ordanix running on {}.", platform_);
  StartParts();

  // The tick does nothing; it only bounds each wait.
  auto stop = exit_;
  while (!stop->WaitFor(kTick)) {
  }
  (void)logger_->Warning("stop...");
  return {};
}

}  // namespace ordanix::shell
