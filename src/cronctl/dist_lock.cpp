/*
 * Takes a lock shared between hosts before a cron run and gives it back afterwards. Take waits a
 * random time, reads the lock type from the configuration and makes its attempt on that back end;
 * the outcome it sets tells the caller whether to go ahead. The back end's lock object stays in
 * redis_ or mutex_, and Release works on whichever is set, so a result with neither has nothing to
 * give back.
 */
#include "cronctl/dist_lock.h"

#include "config/config.h"
#include "cronctl/pause.h"
#include "log/logger.h"

namespace ordanix::cronctl {

DistLock DistLock::Take(const LockBackend& backend, const std::string& key, const LockSpec& spec,
                        const std::stop_token& stop, Clock::time_point holdUntil) {
  DistLock out;
  // Only the address is kept and Release reads through it, so the spec must outlive the lock.
  out.spec_ = &spec;
  out.key_ = key;
  out.holdUntil_ = holdUntil;
  if (!isDistributedMode()) return out;
  if (!PauseFor(RandomPause(spec.spread), stop)) {
    out.outcome_ = LockTaken::kCanceled;
    return out;
  }
  const auto& L = log::L();
  const std::string type = config::Cfg()->Cron.LockType;
  auto failed = [&](Error e) {
    out.outcome_ = LockTaken::kFailed;
    out.err_ = std::move(e);
    L.Error(spec.failed, log::String("lockKey", key), log::Err(*out.err_));
    // The lambda holds `out` by reference, so without the move this would need the deleted copy
    // constructor.
    return std::move(out);
  };
  if (type == "redis") {
    // No client could be made at start (an invalid configuration): no lock can
    // be had, so the run is skipped and nothing is released.
    if (!backend.redis) return failed(Error("redis client is not available"));
    // Stored before the attempt, so redis_ is set even when the key is not got; Release tells the
    // cases apart by outcome_.
    out.redis_.emplace(redis::NewRedisLock(backend.redis, key));
    out.redis_->SetExpire(spec.seconds);
    auto got = out.redis_->Acquire();
    if (!got) return failed(got.error());
    if (!*got) {
      out.outcome_ = LockTaken::kOthersHold;
      L.Info(spec.othersHold, log::String("lockKey", key));
      return out;
    }
  } else if (type == "redlock") {
    if (!backend.redlock) return failed(Error("redlock is not available"));
    redis::Mutex m =
        backend.redlock->NewMutex(key, {.expiry = std::chrono::seconds(spec.seconds), .tries = spec.tries});
    auto got = m.TryLockCtx(Ctx::WithStop(stop));
    // A stop counts only when the attempt failed; a lock got just before the stop is still
    // reported as held.
    if (!got && stop.stop_requested()) {
      out.outcome_ = LockTaken::kCanceled;
      return out;
    }
    if (!got) return failed(got.error());
    if (!*got) {
      out.outcome_ = LockTaken::kOthersHold;
      L.Info(spec.othersHold, log::String("lockKey", key));
      return out;
    }
    // Stored only once held, so Release can unlock mutex_ without looking at outcome_.
    out.mutex_.emplace(std::move(m));
  } else {
    return out;  // any other lock type: no lock
  }
  out.outcome_ = LockTaken::kHeld;
  L.Debug(spec.succeed, log::String("lockKey", key));
  return out;
}

void DistLock::Release(bool now) {
  if (!spec_ || spec_->releaseFailed.empty() || (!redis_ && !mutex_)) return;
  // Rounded up so the key never goes before the hold ends: with a 3000 ms hold, a run that ends
  // after 1200 ms leaves 1800 ms.
  const auto left = now ? std::chrono::milliseconds::zero()
                        : std::chrono::ceil<std::chrono::milliseconds>(holdUntil_ - Clock::now());
  const auto& L = log::L();
  if (redis_) {
    // Not got: the plain release, which leaves another holder's key alone.
    auto r = outcome_ == LockTaken::kHeld ? redis_->ReleaseAfterCtx(Ctx::Background(), left) : redis_->Release();
    if (!r) L.Error(spec_->releaseFailed, log::String("lockKey", key_), log::Err(r.error()));
  } else {
    auto r = mutex_->UnlockAfterCtx(Ctx::Background(), left);
    if (!r) {
      L.Error(spec_->releaseFailed, log::String("lockKey", key_), log::Err(r.error()));
    } else if (!*r) {
      L.Error(spec_->releaseFailed, log::String("lockKey", key_));
    }
  }
  // With both empty, the destructor's Release after an explicit one returns at its first check.
  redis_.reset();
  mutex_.reset();
}

}  // namespace ordanix::cronctl
