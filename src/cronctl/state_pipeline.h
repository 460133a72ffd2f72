// Where the state pipeline joins the controller: the scheduler of state jobs and
// its loop, the planning entry and the push entry of each tenant task.
//
// The controller calls these and nothing more; the state pipeline supplies its
// own StatePipeline. Until it does, PendingStatePipeline stands in: no scheduler
// loop runs, and planning and the push do nothing.
#pragma once

#include <memory>
#include <string>

#include "cronctl/shared_state.h"
#include "models/db_driver.h"

namespace ordanix::cronctl {

class StatePipeline {
 public:
  virtual ~StatePipeline() = default;

  // InitScheduler: creates the Scheduler (empty plan and executing tables, a
  // result queue of 2000) and starts its loop. Cannot fail. `state` is the
  // controller's; its lock back end is filled in right after this call, before
  // any tenant task exists.
  virtual void InitScheduler(std::shared_ptr<const SharedState> state) = 0;
  // Ends the loop and joins it; called once on the controller's Stop.
  virtual void StopScheduler() = 0;
  // Asks the loop and its jobs to end without joining; the jobs kill their state
  // commands. For a daemon that ends without waiting for its tasks.
  virtual void RequestStopScheduler() {}

  virtual void updateSchedulePlan(models::DBDriver& db, const std::string& ccUUID) = 0;
  virtual void pushState(models::DBDriver& db, const std::string& ccUUID) = 0;
};

class PendingStatePipeline final : public StatePipeline {
 public:
  void InitScheduler(std::shared_ptr<const SharedState>) override {}
  void StopScheduler() override {}
  void updateSchedulePlan(models::DBDriver&, const std::string&) override {}
  void pushState(models::DBDriver&, const std::string&) override {}
};

}  // namespace ordanix::cronctl
