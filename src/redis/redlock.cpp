// The quorum lock: each attempt asks every server at once within a share of the
// expiry, holds the lock when a majority answered in time, and otherwise gives
// back what it got before the next attempt after a random pause.
#include "redis/redlock.h"

#include <atomic>
#include <optional>
#include <thread>

#include "base/random.h"
#include "config/config.h"
#include "redis/lock_metrics.h"
#include "redis/redis.h"
#include "redis/redislock.h"

namespace ordanix::redis {
namespace {

constexpr int kValueLength = 24;

const Script& unlockScript() { return ReleaseScript(); }

int64_t millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Mutex::Mutex(std::shared_ptr<const Servers> servers, std::string name, MutexOptions opt)
    : servers_(std::move(servers)), name_(std::move(name)), opt_(opt) {
  if (opt_.tries < 1) opt_.tries = 1;
}

template <class Op>
std::pair<size_t, std::optional<Error>> Mutex::onAll(const Op& op) const {
  const size_t n = servers_->size();
  std::vector<IoResult<bool>> results(n, IoResult<bool>(false));
  {
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (size_t i = 1; i < n; ++i) workers.emplace_back([&, i] { results[i] = op(*(*servers_)[i]); });
    if (n > 0) results[0] = op(*(*servers_)[0]);
  }
  size_t ok = 0;
  std::optional<Error> first;
  for (auto& r : results) {
    if (r && *r) ++ok;
    if (!r && !first) first = r.error().err;
  }
  return {ok, first};
}

Status Mutex::LockCtx(const Ctx& ctx) {
  auto got = acquire(ctx, false);
  if (!got) return std::unexpected(got.error());
  return {};
}

Result<bool> Mutex::TryLockCtx(const Ctx& ctx) { return acquire(ctx, true); }

Result<bool> Mutex::acquire(const Ctx& ctx, bool endWhenTaken) {
  value_ = randomStr(kValueLength);
  const std::string px = std::to_string(millis(opt_.expiry));
  const auto perRequest = std::chrono::duration_cast<Clock::duration>(opt_.expiry * opt_.timeoutFactor);
  const auto drift = std::chrono::duration_cast<Clock::duration>(opt_.expiry * opt_.driftFactor);
  const int64_t span = std::max<int64_t>(1, (opt_.maxRetryDelay - opt_.minRetryDelay).count());

  std::optional<Error> lastErr;
  for (int attempt = 0; attempt < opt_.tries; ++attempt) {
    if (attempt > 0) {
      auto pause = opt_.minRetryDelay + std::chrono::milliseconds(static_cast<int64_t>(base::RandomBelow(static_cast<uint64_t>(span))));
      if (!SleepCtx(pause, ctx)) {
        redis::CountLock(redis::LockBackend::kRedlock,
                           ctx.Stopped() ? redis::LockOutcome::kCanceled : redis::LockOutcome::kError);
        return std::unexpected(ctx.Why());
      }
    }
    const auto start = Clock::now();
    const Ctx bounded = ctx.Narrowed(start + perRequest);
    std::atomic<size_t> taken{0};  // servers that answered that the name is set (by another: our value is new)
    auto [got, err] = onAll([&](NodeClient& c) -> IoResult<bool> {
      auto r = c.Do({"SET", name_, value_, "NX", "PX", px}, bounded);
      if (!r) return std::unexpected(r.error());
      if (r->IsNil()) taken.fetch_add(1, std::memory_order_relaxed);
      return r->IsText("OK");
    });
    const auto now = Clock::now();
    const auto left = opt_.expiry - (now - start) - drift;
    if (got >= quorum() && left > Clock::duration::zero()) {
      until_ = now + left;
      redis::CountLock(redis::LockBackend::kRedlock, redis::LockOutcome::kAcquired);
      return true;
    }
    // Short of a quorum, or too late: give back what was got before trying again.
    // A server that did not answer may still have set it; one that answered
    // nil to all of them holds nothing of ours.
    const Ctx releaseCtx = Ctx::WithTimeout(perRequest);
    if (got > 0 || err) {
      onAll([&](NodeClient& c) -> IoResult<bool> {
        auto r = c.RunScript(unlockScript(), {name_}, {value_}, releaseCtx);
        if (!r) return std::unexpected(r.error());
        return r->type == Reply::Type::Integer && r->integer == 1;
      });
    }
    if (ctx.Done()) {
      redis::CountLock(redis::LockBackend::kRedlock,
                           ctx.Stopped() ? redis::LockOutcome::kCanceled : redis::LockOutcome::kError);
      return std::unexpected(ctx.Why());
    }
    if (endWhenTaken && taken.load() >= quorum()) {
      // A majority has another holder's value: no repeat can win before it ends.
      redis::CountLock(redis::LockBackend::kRedlock, redis::LockOutcome::kBusy);
      return false;
    }
    lastErr = err;
  }
  // Servers that answered and refused mean another holder; no answer is a fault.
  redis::CountLock(redis::LockBackend::kRedlock, lastErr ? redis::LockOutcome::kError : redis::LockOutcome::kBusy);
  return std::unexpected(Error("failed to acquire lock " + name_ + " after " + std::to_string(opt_.tries) + " attempts"));
}

Result<bool> Mutex::UnlockAfterCtx(const Ctx& ctx, std::chrono::milliseconds left) {
  if (left <= std::chrono::milliseconds::zero()) return UnlockCtx(ctx);
  const std::string ms = std::to_string(left.count());
  auto [held, err] = onAll([&](NodeClient& c) -> IoResult<bool> {
    auto r = c.RunScript(HoldScript(), {name_}, {value_, ms}, ctx);
    if (!r) return std::unexpected(r.error());
    if (r->IsError()) return std::unexpected(IoError{Error(r->str), false});
    return r->type == Reply::Type::Integer && r->integer == 1;
  });
  if (held >= quorum()) return true;
  if (err) return std::unexpected(*err);
  return false;
}

Result<bool> Mutex::UnlockCtx(const Ctx& ctx) {
  auto [deleted, err] = onAll([&](NodeClient& c) -> IoResult<bool> {
    auto r = c.RunScript(unlockScript(), {name_}, {value_}, ctx);
    if (!r) return std::unexpected(r.error());
    if (r->IsError()) return std::unexpected(IoError{Error(r->str), false});
    return r->type == Reply::Type::Integer && r->integer == 1;
  });
  if (deleted >= quorum()) return true;
  if (err) return std::unexpected(*err);
  return false;
}

Redlock::Redlock(std::vector<std::shared_ptr<NodeClient>> servers)
    : servers_(std::make_shared<const Mutex::Servers>(std::move(servers))) {}

Mutex Redlock::NewMutex(std::string name, MutexOptions opt) const { return Mutex(servers_, std::move(name), opt); }

void Redlock::Close() {
  for (const auto& s : *servers_) s->Close();
}

std::shared_ptr<Redlock> NewRedlock() {
  auto cfg = config::Cfg();
  std::vector<std::shared_ptr<NodeClient>> servers;
  for (const auto& host : cfg->Servers.Hosts)
    servers.push_back(std::make_shared<NodeClient>(clientOptions(cfg->Redis, host + ":" + std::to_string(cfg->Redis.Port))));
  return std::make_shared<Redlock>(std::move(servers));
}

}  // namespace ordanix::redis
