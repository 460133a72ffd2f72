// The tenant task's entries. They live on the controller's one cron timer, which
// hands every run to the executor: a run never waits for, nor is skipped
// because of, a run still in progress (the update-state entry skips itself).
#include "cronctl/tenant_task.h"

#include <fmt/format.h>

#include "config/config.h"
#include "log/logger.h"

namespace ordanix::cronctl {

TenantTask::TenantTask(models::Tenant tenant, std::shared_ptr<models::DBDriver> db, PhpRunner& php,
                       StatePipeline& pipeline, runtime::CronTimer& timer)
    : tenant_(std::move(tenant)), db_(std::move(db)), php_(php), pipeline_(pipeline), scheduler_(timer) {}

TenantTask::~TenantTask() { Stop(); }

void TenantTask::add(const std::string& spec, const char* failure, std::function<void()> job) {
  auto id = scheduler_.Add(spec, runtime::CronSyntax::kOptionalSeconds, std::move(job));
  if (!id) log::L().Error(failure, log::Err(id.error()));
}

void TenantTask::Start() {
  const std::string cc = tenant_.CcUUID;
  const std::string id = std::to_string(tenant_.ID);
  // The job names are made here once: a name past the short-string buffer would
  // cost every run a heap allocation before its first entry, in a burst of
  // thousands of threads that share a few malloc arenas.
  add("*/10 * * * * *", ">>> add cron task func index failed",
      [this, cc, job = std::string("index")] { php_.runCron(cc, job); });
  add("*/30 * * * * *", ">>> add cron task func artisan schedule failed",
      [this, id, job = std::string("artisan_schedule")] { php_.runCron(id, job); });
  add("@every 6h", ">>> add cron task func reset_abnormal_progress failed",
      [this, cc, job = std::string("reset_abnormal_progress")] {
        log::L().Info(">>> try reset abnormal progress");
        php_.runCron(cc, job);
      });
  add("@every 15s", ">>> add update state func failed", [this] { (void)updateState(); });
  auto cfg = config::Cfg();
  if (cfg->Push.Enabled) {
    add(fmt::format("@every {}s", cfg->Push.Interval), ">>> add push state func failed",
        [this] { pipeline_.pushState(*db_, tenant_.CcUUID); });
  }
  // Fails only after Stop, which the controller does not do before Start.
  (void)scheduler_.Start();
}

void TenantTask::Stop() { scheduler_.Stop(); }

bool TenantTask::updateState() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  pipeline_.updateSchedulePlan(*db_, tenant_.CcUUID);
  busy_.store(false, std::memory_order_release);
  return true;
}

}  // namespace ordanix::cronctl
