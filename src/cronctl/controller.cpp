// The controller's start-up and its tenant refresh.
//
// Everything the controller starts lives on one cron timer and one elastic
// executor that it owns, so Stop can end and join all of it; the daemon never
// stops its controller, and its tasks end with the process.
#include "cronctl/controller.h"

#include <cstdlib>

#include <fmt/format.h>

#include "config/config.h"
#include "cronctl/own_metrics.h"
#include "cronctl/pause.h"
#include "log/logger.h"
#include "models/engine.h"
#include "runtime/process.h"

namespace ordanix::cronctl {
namespace {

// Once, at start. An empty cron.php_path alone is the shipped setting, not a fault.
void logDroppedPathEntries(const std::vector<DroppedPathEntry>& dropped) {
  if (dropped.empty()) return;
  std::string list;
  bool onlyEmptyPhpPath = true;
  for (const auto& d : dropped) {
    list += fmt::format("{}\"{}\" from {}", list.empty() ? "" : ", ", d.entry, d.from);
    onlyEmptyPhpPath = onlyEmptyPhpPath && d.entry.empty() && d.from == "cron.php_path";
  }
  const auto level = onlyEmptyPhpPath ? log::Level::Info : log::Level::Warn;
  const log::Field fields[] = {
      log::String("dropped", list),
      log::String("reason", "an empty or relative entry would look programs up from the working directory")};
  log::L().Write(level, "search path entries left out of PATH", fields);
}

}  // namespace

Controller::Controller(ControllerDeps deps)
    : deps_(std::move(deps)),
      pipeline_(deps_.pipeline ? deps_.pipeline : std::make_shared<PendingStatePipeline>()),
      watchdog_(deps_.watchdog ? deps_.watchdog : std::make_shared<models::Watchdog>()),
      runs_(deps_.executor),
      timer_(runs_),
      state_(std::make_shared<SharedState>()),
      // Made here, so that EndChildren finds it whenever it runs; it reads the
      // shared state only when a run starts, after Start has filled it in.
      php_(std::make_unique<PhpRunner>(state_)) {}

Controller::~Controller() { Stop(); }

void Controller::openMain() {
  main_ = std::make_shared<models::DBDriver>(models::initDB(deps_.settings()->DB.DBName, watchdog_));
}

void Controller::InitScheduler() {
  pipeline_->InitScheduler(state_);
  schedulerUp_ = true;
}

Status Controller::Start() {
  if (started_.load() || stop_.stop_requested()) return {};
  const auto& L = log::L();
  auto cfg = deps_.settings();
  L.Info("执行文件", log::String("PHP_path", cfg->Cron.Path));
  L.Info("脚本入口", log::String("endpointDir", cfg->Cron.EndpointDir));
  L.Info("日志等级", log::Int("logLevel", cfg->Log.Level));
  L.Info("状态更新开关", log::Bool("stateTask", cfg->Cron.StateTaskEnabled));

  const char* before = std::getenv("PATH");
  const std::string oldPath = before ? before : "";
  state_->env = BuildChildEnv(cfg->Cron.Path);
  logDroppedPathEntries(state_->env.dropped);
  ::setenv("PATH", state_->env.searchPath.c_str(), 1);
  if (!runtime::FindProgram("php", state_->env.searchPath)) {
    L.Error("Could not find 'PHP' executable", log::String("PHP path", oldPath));
  }

  if (auto ok = timer_.Start(); !ok) return Fail(Error::Wrap("cron timer", ok.error()));
  {
    std::lock_guard lock(refreshMu_);
    openMain();
    if (main_->DB) {
      L.Info(">>> Main Tenant cc uuid", log::String("cc_uuid", main_->GetCCUUID()));
    } else {
      L.Info(">>> Main Tenant Driver nil,  Please check the database and configuration files");
    }
  }

  InitScheduler();
  if (auto ok = InitRedis(state_->locks); !ok) L.Error("redis client initialization failed", log::Err(ok.error()));

  started_.store(true);
  RefreshTask();

  std::lock_guard lock(refreshMu_);
  if (stop_.stop_requested()) return {};
  refresh_ = std::make_unique<runtime::CronScheduler>(timer_);
  if (auto id = refresh_->Add("@every 2m", runtime::CronSyntax::kStandard, [this] { RefreshTask(); }); !id) {
    return Fail(Error::Wrap("refresh schedule", id.error()));
  }
  // Fails only after Stop, which cannot have run: it takes this lock first.
  (void)refresh_->Start();
  return {};
}

void Controller::RefreshTask() {
  if (!started_.load()) return;
  const auto& L = log::L();
  std::lock_guard lock(refreshMu_);
  if (stop_.stop_requested()) return;
  if (!main_->DB) {
    openMain();
    if (!main_->DB) {
      L.Info("DB Driver nil,  Please check the database and configuration files");
      return;
    }
  }
  (void)main_->DB->Ping();  // only wakes the pool; the reads below tell
  const auto tenants = main_->GetAllTenant();
  const auto bound = PauseBound(deps_.settings()->Cron.CronIndexInterval, tenants.size());
  for (const auto& t : tenants) {
    if (auto it = running_.find(t.CcUUID); it != running_.end() && it->second) {
      L.Warn(">>> skip New CronTask , already running,  ", log::String("tenantName", t.TenantName),
             log::String("cc_uuid", t.CcUUID));
      continue;
    }
    auto db = t.TenantName == "__default__" ? main_ : std::make_shared<models::DBDriver>(models::initDB(t.TenantName, watchdog_));
    L.Info("New CronTask", log::String("tenantName", t.TenantName), log::String("cc_uuid", t.CcUUID));
    auto task = std::make_unique<TenantTask>(t, std::move(db), *php_, *pipeline_, timer_);
    task->Start();
    tasks_.push_back(std::move(task));
    running_[t.CcUUID] = true;
    {
      std::lock_guard names(namesMu_);
      names_.emplace_back(t.TenantName, t.CcUUID);
    }
    cronctl::AddTenantsRunning(1);
    if (!PauseFor(RandomPause(bound), stop_.get_token())) return;
  }
}

std::vector<std::pair<std::string, std::string>> Controller::TenantNames() const {
  std::lock_guard lock(namesMu_);
  return names_;
}

std::size_t Controller::RunningTenants() const {
  std::lock_guard lock(refreshMu_);
  return tasks_.size();
}

void Controller::EndChildren() {
  php_->Stop();
  pipeline_->RequestStopScheduler();
}

void Controller::Stop() {
  const bool first = stop_.request_stop();
  std::unique_ptr<runtime::CronScheduler> refresh;
  {
    // Waits for a refresh in progress, whose pause the stop has cut.
    std::lock_guard lock(refreshMu_);
    refresh = std::move(refresh_);
  }
  // Outside the lock: a refresh run it waits for takes the lock.
  if (refresh) refresh->Stop();
  std::lock_guard lock(refreshMu_);
  if (php_) php_->Stop();
  for (auto& t : tasks_) t->Stop();
  if (first) cronctl::AddTenantsRunning(-static_cast<int64_t>(tasks_.size()));
  if (schedulerUp_) {
    pipeline_->StopScheduler();
    schedulerUp_ = false;
  }
  timer_.Stop();
  runs_.Stop();
}

}  // namespace ordanix::cronctl
