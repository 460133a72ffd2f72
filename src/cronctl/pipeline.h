// The state pipeline the controller drives: the one Scheduler and its loop,
// the planning of each tenant's resources, and the health push.
//
//   ControllerOptions o;
//   o.pipeline = std::make_shared<cronctl::SchedulerPipeline>();
//   cronctl::Controller cron(std::move(o));
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cronctl/plan.h"
#include "cronctl/scheduler.h"
#include "cronctl/seams.h"

namespace ordanix::cronctl {

class SchedulerPipeline final : public StatePipeline {
 public:
  explicit SchedulerPipeline(SchedulerOptions options = {});
  ~SchedulerPipeline() override;

  void InitScheduler(std::shared_ptr<const SharedState> state) override;
  void StopScheduler() override;
  void RequestStopScheduler() override;
  // Nothing before InitScheduler.
  void updateSchedulePlan(models::DBDriver& db, const std::string& ccUUID) override;
  void pushState(models::DBDriver& db, const std::string& ccUUID) override;

  // Null before InitScheduler.
  Scheduler* scheduler() const;
  Planner* planner() const;

 private:
  const SchedulerOptions options_;
  mutable std::mutex mu_;  // guards scheduler_ and planner_ (made once, then only read)
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<Planner> planner_;
};

}  // namespace ordanix::cronctl
