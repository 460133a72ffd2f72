// The quorum lock over several independent Redis servers (the "redlock" lock
// back end): a lock on a name is held when a majority of the servers took it
// within its expiry.
//
//   auto rl = redis::NewRedlock();                 // one client per servers.hosts entry
//   auto m = rl->NewMutex(key, {.expiry = std::chrono::seconds(8)});
//   if (auto ok = m.Lock(); !ok) ...               // up to 32 attempts
//   auto released = m.Unlock();
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "redis/client.h"

namespace ordanix::redis {

struct MutexOptions {
  Clock::duration expiry = std::chrono::seconds(8);
  int tries = 32;
  double driftFactor = 0.01;    // clock drift allowance, share of the expiry
  double timeoutFactor = 0.05;  // bound of each server request, share of the expiry
  std::chrono::milliseconds minRetryDelay{50};
  std::chrono::milliseconds maxRetryDelay{250};  // exclusive
};

class Mutex {
 public:
  // Takes the lock: SET name token NX PX on every server at once; held with a
  // quorum inside the expiry, else what was got is released and the attempt
  // repeated after a random pause, up to `tries` attempts.
  Status LockCtx(const Ctx& ctx);
  Status Lock() { return LockCtx(Ctx::Background()); }
  // The same, but an attempt in which a majority of the servers answer that
  // another holder has the name ends it all at once: false, nothing repeated.
  // Attempts that fall short otherwise (servers down or slow, a split vote)
  // are repeated as by LockCtx, and the last one's failure is the error.
  Result<bool> TryLockCtx(const Ctx& ctx);
  // Compare-and-delete on every server; true when a quorum deleted the key.
  Result<bool> UnlockCtx(const Ctx& ctx);
  Result<bool> Unlock() { return UnlockCtx(Ctx::Background()); }
  // Gives the lock up no earlier than `left` from now: with time left each
  // server's key has its life cut to it, else it is deleted; true when a
  // quorum held our value.
  Result<bool> UnlockAfterCtx(const Ctx& ctx, std::chrono::milliseconds left);

  const std::string& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  // When the lock, as last taken, stops being safe to rely on.
  Clock::time_point Until() const { return until_; }

 private:
  friend class Redlock;
  using Servers = std::vector<std::shared_ptr<NodeClient>>;
  Mutex(std::shared_ptr<const Servers> servers, std::string name, MutexOptions opt);
  // Runs `op` on every server in parallel; how many answered `true`, and the first failure.
  template <class Op>
  std::pair<size_t, std::optional<Error>> onAll(const Op& op) const;
  size_t quorum() const { return servers_->size() / 2 + 1; }
  Result<bool> acquire(const Ctx& ctx, bool endWhenTaken);

  std::shared_ptr<const Servers> servers_;
  std::string name_;
  std::string value_;
  MutexOptions opt_;
  Clock::time_point until_{};
};

class Redlock {
 public:
  explicit Redlock(std::vector<std::shared_ptr<NodeClient>> servers);
  Mutex NewMutex(std::string name, MutexOptions opt = {}) const;
  size_t Size() const { return servers_->size(); }
  void Close();

 private:
  std::shared_ptr<const Mutex::Servers> servers_;
};

// One single-server client per servers.hosts entry, in order, at redis.port, with
// the settings of the `redis` section. No server is contacted.
std::shared_ptr<Redlock> NewRedlock();

}  // namespace ordanix::redis
