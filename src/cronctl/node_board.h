// The last node check of each resource the state jobs probe, for the status page:
// whether the node answered, when, and its last failure. The scheduler owns one
// and records into it after each probe; readers take a copy.
//
//   board.Record(job, /*online=*/false, "dial tcp 10.0.0.7:58080: refused");
//   for (const auto& n : board.Snapshot()) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cronctl/job.h"

namespace ordanix::cronctl {

struct NodeCheck {
  std::string CcUUID;
  std::string ObjUUID;
  std::string ObjName;
  std::string Address;  // "ConfigAddr:ConfigPort"
  bool Online = false;
  WallClock::time_point At{};         // the last check
  std::string LastError;              // of the last failed check; kept while the node answers again
  WallClock::time_point LastErrorAt{};  // zero when it never failed
};

class NodeBoard {
 public:
  // Resources beyond this many (plans of deleted resources stay until then)
  // push out the one checked longest ago.
  static constexpr std::size_t kMaxNodes = 50000;

  // After a probe of job.Res (nothing for a job without a resource).
  void Record(const JobExecuteInfo& job, bool online, std::string error);
  // Every resource recorded, in no particular order.
  std::vector<NodeCheck> Snapshot() const;

 private:
  mutable std::mutex mu_;  // guards nodes_
  std::unordered_map<std::string, NodeCheck> nodes_;
};

}  // namespace ordanix::cronctl
