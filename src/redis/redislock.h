// A lock on one Redis key: the key holds the holder's random token for a time to
// live, taken and released by two scripts so that each step is atomic on the server.
//
//   auto lock = redis::NewRedisLock(store, key);
//   lock.SetExpire(8);                 // the key lives 8500 ms
//   auto got = lock.Acquire();         // one attempt; false: another holder has it
//   ...
//   lock.Release();                    // only while the key still holds our token
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "redis/redis.h"

namespace ordanix::redis {

// n characters drawn uniformly from [a-zA-Z0-9], from a process-wide source
// seeded unpredictably at start.
std::string randomStr(int n);

// The acquire script: renew when the key holds our token, else SET NX PX.
const Script& AcquireScript();
// The release script: delete when the key holds our token.
const Script& ReleaseScript();
// The hold script, arguments token and milliseconds: when the key holds our
// token, its life is cut to that many milliseconds (never lengthened); 1 when
// it held our token, else 0.
const Script& HoldScript();

class RedisLock {
 public:
  RedisLock(std::shared_ptr<Redis> store, std::string key);
  RedisLock(const RedisLock& other);
  RedisLock& operator=(const RedisLock&) = delete;

  void SetExpire(uint32_t seconds) { seconds_.store(seconds, std::memory_order_relaxed); }

  // One attempt; true when this holder now has the key (new or renewed).
  Result<bool> AcquireCtx(const Ctx& ctx);
  Result<bool> Acquire() { return AcquireCtx(Ctx::Background()); }
  // True when the key held our token and was deleted.
  Result<bool> ReleaseCtx(const Ctx& ctx);
  Result<bool> Release() { return ReleaseCtx(Ctx::Background()); }
  // Gives the key up no earlier than `left` from now: with time left its life
  // is cut to it (one request, no waiting here), else it is released at once.
  // True when the key held our token.
  Result<bool> ReleaseAfterCtx(const Ctx& ctx, std::chrono::milliseconds left);

  const std::string& Key() const { return key_; }
  const std::string& Id() const { return id_; }

 private:
  std::shared_ptr<Redis> store_;
  std::atomic<uint32_t> seconds_{0};
  std::string key_;
  std::string id_;
};

RedisLock NewRedisLock(std::shared_ptr<Redis> store, std::string key);

}  // namespace ordanix::redis
