// The console's periodic PHP jobs: index, the framework's scheduler and the reset
// of abnormal progress, for one tenant per run.
//
//   PhpRunner php(state);
//   php.runCron(tenant.CcUUID, "index");              // on a task of its own
//   php.runCron(std::to_string(tenant.ID), "artisan_schedule");
//   ...
//   php.Stop();   // no new children; the running ones are killed
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cronctl/shared_state.h"
#include "host/disk_usage.h"

namespace ordanix::cronctl {

// Space the endpoint's file system must still offer unprivileged users.
inline constexpr uint64_t kDiskReserve = 20ull * 1024 * 1024;

// Below the reserve on a file system that could be measured (a total of 0 is
// "unknown", and the run goes ahead).
inline bool DiskAlmostFull(const host::DiskUsageInfo& u) { return u.total != 0 && u.available < kDiskReserve; }

// The command line of a job for `key`, after the php program: the entry script
// and its arguments. `endpointDir` is cron.endpoint_dir.
std::string EntryPath(const std::string& endpointDir, const std::string& job);
std::vector<std::string> JobArguments(const std::string& entry, const std::string& job, const std::string& key);

// Runs of one (tenant, job) in progress on this host at once, from the checks to
// the end of php: runs may overlap when one outlasts its period, up to this
// bound; beyond it a run is skipped. Six let an index run (every 10 s) last a
// minute before the next ones are turned away, while a script that never ends
// holds at most six children and threads per tenant and job.
inline constexpr int kMaxRunsInProgress = 6;

class PhpRunner {
 public:
  explicit PhpRunner(std::shared_ptr<const SharedState> state);
  PhpRunner(const PhpRunner&) = delete;
  PhpRunner& operator=(const PhpRunner&) = delete;

  // One run: checks, the lock in distributed mode, the process and its end.
  // Failures are logged; a process that cannot be started ends the daemon.
  void runCron(const std::string& key, const std::string& job);

  // Ends the runs: pauses are cut, no child is started any more and the running
  // ones are killed, so that their runs return. Thread-safe; for shutdown.
  void Stop();

  std::size_t Running() const;

  // The bound: false when the (key, job) has kMaxRunsInProgress runs already,
  // else counted in until leave.
  bool enter(const std::string& key, const std::string& job);
  void leave(const std::string& key, const std::string& job);

 private:
  void waitChild(pid_t pid);  // until it exited, leaving it to be reaped

  std::shared_ptr<const SharedState> state_;
  std::stop_source stop_;
  mutable std::mutex childrenMu_;  // guards children_
  // Children started and not yet reaped: a pid here cannot have been reused.
  std::set<pid_t> children_;
  // (key, job) looked up by views: a run allocates nothing once its pair is known.
  struct RunKeyLess {
    using is_transparent = void;
    using View = std::pair<std::string_view, std::string_view>;
    static View v(const std::pair<std::string, std::string>& p) { return {p.first, p.second}; }
    static View v(const View& p) { return p; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return v(a) < v(b); }
  };
  std::mutex inProgressMu_;  // guards inProgress_
  // Runs by (key, job); an entry stays at 0 (one per tenant and job).
  std::map<std::pair<std::string, std::string>, int, RunKeyLess> inProgress_;
};

}  // namespace ordanix::cronctl
