// The node board (see node_board.h).
#include "cronctl/node_board.h"

#include <algorithm>

#include "models/records.h"

namespace ordanix::cronctl {

void NodeBoard::Record(const JobExecuteInfo& job, bool online, std::string error) {
  if (!job.Res) return;
  const models::Res& res = *job.Res;
  // Read before the lock is taken, so a wait for the mutex does not make the check look later than
  // it was.
  const auto now = WallClock::now();
  std::lock_guard lock(mu_);
  auto it = nodes_.find(res.ObjUUID);
  if (it == nodes_.end()) {
    // Only a new resource can push one out; a known one is updated in place even on a full board.
    // The search for the oldest walks the whole map under the lock, but it runs only when a
    // resource is added at the limit.
    if (nodes_.size() >= kMaxNodes) {
      auto oldest = std::min_element(nodes_.begin(), nodes_.end(),
                                     [](const auto& a, const auto& b) { return a.second.At < b.second.At; });
      nodes_.erase(oldest);
    }
    it = nodes_.emplace(res.ObjUUID, NodeCheck{}).first;
  }
  NodeCheck& n = it->second;
  n.CcUUID = job.CcUUID;
  n.ObjUUID = res.ObjUUID;
  n.ObjName = res.ObjName;
  n.Address = res.ConfigAddr + ":" + std::to_string(res.ConfigPort);
  n.Online = online;
  n.At = now;
  if (!online) {
    n.LastError = std::move(error);
    n.LastErrorAt = now;
  }
}

std::vector<NodeCheck> NodeBoard::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<NodeCheck> out;
  out.reserve(nodes_.size());
  for (const auto& [uuid, n] : nodes_) out.push_back(n);
  return out;
}

}  // namespace ordanix::cronctl
