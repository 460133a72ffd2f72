// A client of a Redis cluster: one pooled NodeClient per master, commands routed
// by key slot, the slot map loaded on first use and reloaded after MOVED or a
// network failure, ASKING before a command redirected by ASK, at most three
// redirects per command, and scripts re-sent in full to the node that answers
// NOSCRIPT.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/client.h"

namespace ordanix::redis {

inline constexpr int kClusterSlots = 16384;
inline constexpr int kMaxRedirects = 3;

// The cluster slot of a key: CRC16 of the key, or of its {hash tag} when it has one.
uint16_t KeySlot(std::string_view key);

// The key a command routes by (the first key for scripts), none for commands
// that touch no key.
std::optional<std::string_view> CommandKey(const Args& cmd);

class ClusterClient {
 public:
  // `seeds` are "host:port" texts; `base` holds the settings every node client gets.
  ClusterClient(std::vector<std::string> seeds, ClientOptions base);
  ~ClusterClient();

  IoResult<Reply> Do(const Args& cmd, const Ctx& ctx);
  IoResult<Reply> RunScript(const Script& script, const Args& keys, const Args& argv, const Ctx& ctx);
  // PING to one master (the slot map is loaded first when there is none yet).
  IoResult<Reply> PingOne(const Ctx& ctx);
  void Close();

  // The master serving `slot` in the current map, loading it if needed (tests).
  IoResult<std::string> MasterOf(uint16_t slot, const Ctx& ctx);

 private:
  struct SlotMap {
    std::vector<std::string> masters;
    std::vector<int16_t> owner = std::vector<int16_t>(kClusterSlots, -1);  // index into masters
  };
  using Step = std::function<IoResult<Reply>(NodeClient&, bool asking)>;

  IoResult<Reply> route(std::optional<uint16_t> slot, const Step& step, const Ctx& ctx);
  IoResult<std::shared_ptr<const SlotMap>> currentMap(const Ctx& ctx);
  IoResult<void> reload(uint64_t seenGeneration, const Ctx& ctx);
  std::shared_ptr<NodeClient> node(const std::string& addr);
  void markStale() { stale_.store(true, std::memory_order_relaxed); }

  std::vector<std::string> seeds_;
  ClientOptions base_;
  std::mutex nodesMu_;
  std::map<std::string, std::shared_ptr<NodeClient>> nodes_;
  std::mutex mapMu_;  // guards map_ and generation_
  std::shared_ptr<const SlotMap> map_;
  uint64_t generation_ = 0;
  std::mutex reloadMu_;  // one reload at a time
  std::atomic<bool> stale_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace ordanix::redis
