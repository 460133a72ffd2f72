// The records of one state job: what the scheduler loop copies out of a plan
// when the job starts (the argument of the node probe, the rule synchronisation
// and the state runners), and what the job hands back to the loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/db_driver.h"
#include "models/records.h"

namespace ordanix::cronctl {

using WallClock = std::chrono::system_clock;

// A plan's rules, shared read-only by the plan and its jobs: the planning
// replaces the whole list, so no job copies it.
using BizListRef = std::shared_ptr<const std::vector<models::BizObj>>;

// One started job. CcUUID, DbDriver, Res, BizList and SchedSvr are copied from
// the plan; Res is shared read-only, SchedSvr is the planning pass's record (a
// refreshed token is stored into it with Store).
struct JobExecuteInfo {
  std::string CcUUID;
  std::shared_ptr<models::DBDriver> DbDriver;
  std::shared_ptr<const models::Res> Res;
  BizListRef BizList;  // null or empty: no rules
  std::shared_ptr<models::ScheduleSvr> SchedSvr;
  WallClock::time_point PlanTime;  // the plan's NextTime after it was advanced for this job
  WallClock::time_point RealTime;  // when the job was started
  ::ordanix::Ctx Ctx;              // fresh per job; nothing waits on it today
  std::function<void()> CancelFunc;

  // A fresh Ctx with a CancelFunc that triggers it.
  void NewCancel() {
    std::stop_source source;
    Ctx = ::ordanix::Ctx::WithStop(source.get_token());
    CancelFunc = [source]() mutable { source.request_stop(); };
  }
};

// One job that ran; exactly one per job, on every way through its body.
struct JobExecuteResult {
  JobExecuteInfo ExecuteInfo;
  std::string Output;        // left empty
  std::optional<Error> Err;  // the lock error, when the distributed lock could not be taken
  WallClock::time_point StartTime;
  WallClock::time_point EndTime;
};

}  // namespace ordanix::cronctl
