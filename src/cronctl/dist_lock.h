// The lock of distributed mode, one path for the PHP jobs and the state jobs:
// the random pause that spreads the hosts' attempts, the attempt on the back
// end of cron.distributed_lock, the entry each outcome logs (in the caller's
// texts) and the release.
//
//   DistLock lock = DistLock::Take(state.locks, key, kPhpLock, stop, start + kPhpLockHold);
//   if (!lock.Proceed()) return;   // another host runs it, or the lock failed: logged
//   ... the run ...
//   lock.Release();                // not before the hold given to Take
//
// A winner whose run ends early keeps the key until the hold given to Take is
// over, so the hosts still inside their spread for the same slot find it taken;
// before that it only cuts the key's life to the hold's end (one request, no
// waiting), and the key's own life still ends a run that outlasts it.
// "redlock": an attempt in which a majority of the servers answer that another
// holder has the name ends at once as held by another; the repeats are for
// attempts that fell short otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cronctl/shared_state.h"
#include "redis/redislock.h"
#include "redis/redlock.h"

namespace ordanix::cronctl {

struct LockSpec {
  std::chrono::milliseconds spread;  // the random pause before the attempt is below this
  uint32_t seconds = 8;              // the lock's life
  int tries = 32;                    // "redlock": attempts in all
  // The caller's entries: error, info, debug; and the release's error, empty
  // for a lock that is never released (it lapses after its life).
  std::string_view failed, othersHold, succeed, releaseFailed;
};

// The PHP jobs: released at the end of the run, not before the hold.
inline constexpr LockSpec kPhpLock{.spread = std::chrono::milliseconds(800),
                                   .failed = "php cron Command, acquiring lock failed",
                                   .othersHold = "php cron Command, acquiring lock failed, Others hold the lock, skip",
                                   .succeed = "php cron Command, acquiring lock succeed",
                                   .releaseFailed = "php cron Command, release lock failed"};
// From the start of a PHP run of a job at fixed seconds (index, the framework's
// scheduler), whose hosts all try at the same slot: the 800 ms spread of every
// host's attempt and a margin of 2.2 s for clocks that differ between hosts
// (2 s) and a start that is late on a loaded host; well inside the lock's life
// (8 s) and the shortest period of a job (10 s, less the same 2 s on a host
// whose clock is ahead).
inline constexpr std::chrono::milliseconds kPhpLockHold{3000};

// The state jobs: never released.
inline constexpr LockSpec kStateLock{.spread = std::chrono::milliseconds(500),
                                     .failed = "update state, acquiring lock failed",
                                     .othersHold = "update state, acquiring lock failed, Others hold the lock, skip",
                                     .succeed = "update state, acquiring lock succeed",
                                     .releaseFailed = {}};

enum class LockTaken {
  kNoLock,      // not distributed mode, or a lock type with no back end: go ahead unlocked
  kHeld,        // go ahead
  kOthersHold,  // another holder has it: skip (logged at info)
  kFailed,      // the back end failed or is missing: skip (logged at error)
  kCanceled,    // stopped during the pause or the attempts: skip, nothing logged
};

class DistLock {
 public:
  DistLock() = default;
  // The moved-from lock releases nothing.
  DistLock(DistLock&& o) noexcept
      : spec_(std::exchange(o.spec_, nullptr)),
        key_(std::move(o.key_)),
        outcome_(o.outcome_),
        err_(std::move(o.err_)),
        holdUntil_(o.holdUntil_),
        redis_(std::move(o.redis_)),
        mutex_(std::move(o.mutex_)) {}
  DistLock& operator=(DistLock&&) = delete;
  DistLock(const DistLock&) = delete;
  DistLock& operator=(const DistLock&) = delete;
  ~DistLock() { Release(); }

  // In distributed mode: the pause, then the lock on `key` by
  // cron.distributed_lock (read now), its outcome logged. Outside distributed
  // mode kNoLock at once. `holdUntil`: the earliest release.
  static DistLock Take(const LockBackend& backend, const std::string& key, const LockSpec& spec,
                       const std::stop_token& stop, Clock::time_point holdUntil = {});

  LockTaken Outcome() const { return outcome_; }
  bool Proceed() const { return outcome_ == LockTaken::kNoLock || outcome_ == LockTaken::kHeld; }
  // The back end's error for kFailed.
  const std::optional<Error>& Err() const { return err_; }

  // Gives the lock back (once; later calls do nothing), no earlier than the
  // hold unless `now` is set. A "redis" lock that was tried and not got is
  // released as well, which removes nothing of another holder's. Nothing for
  // a lock without a release text.
  void Release(bool now = false);

 private:
  const LockSpec* spec_ = nullptr;
  std::string key_;
  LockTaken outcome_ = LockTaken::kNoLock;
  std::optional<Error> err_;
  Clock::time_point holdUntil_{};
  std::optional<redis::RedisLock> redis_;
  std::optional<redis::Mutex> mutex_;
};

}  // namespace ordanix::cronctl
