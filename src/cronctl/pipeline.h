// The state pipeline the controller drives: the one Scheduler and its loop,
// the planning of each tenant's resources, and the health push.
//
//   ControllerDeps deps;
//   deps.pipeline = std::make_shared<cronctl::SchedulerPipeline>(SchedulerOptions{.rpc = clients});
//   cronctl::Controller cron(std::move(deps));
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "cronctl/plan.h"
#include "cronctl/scheduler.h"
#include "cronctl/state_pipeline.h"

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

  // The last probe of each node (the status page); nothing before InitScheduler.
  std::optional<std::vector<NodeCheck>> Nodes() const;

  // Null before InitScheduler.
  Scheduler* scheduler() const;
  Planner* planner() const;

 private:
  std::shared_ptr<rpcs::Clients> ownRpc_;  // when none was given; started by InitScheduler
  const SchedulerOptions options_;
  mutable std::mutex mu_;  // guards scheduler_ and planner_ (made once, then only read)
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<Planner> planner_;
};

}  // namespace ordanix::cronctl
