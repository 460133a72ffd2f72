// The single-key lock: the tokens, drawn from one process-wide source seeded
// by the operating system, and the two scripts that take and give back the key.
#include "redis/redislock.h"

#include <cstdio>
#include <mutex>

#include "base/random.h"
#include "base/stdout.h"
#include "redis/lock_metrics.h"

namespace ordanix::redis {
namespace {

// Ties ownership of a Redis key to a token drawn once per lock object, so a holder whose key has
// expired cannot delete or shorten the next holder's. Acquire, release and hold each send one
// script that compares the stored token before acting. No local flag says whether the lock is
// held: the server's reply decides, and a late release just returns false. Only acquiring counts
// metrics and prints.
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kTokenLength = 24;

}  // namespace

std::string randomStr(int n) {
  std::string out;
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  // 62 is 26 + 26 + 10; the array's 63rd element, the terminating NUL, must stay out of reach.
  for (auto& ch : out) ch = kLetters[base::RandomBelow(62)];
  return out;
}

const Script& AcquireScript() {
  static const Script s(
      "if redis.call(\"get\", KEYS[1]) == ARGV[1] then\n"
      "  redis.call(\"set\", KEYS[1], ARGV[1], \"PX\", ARGV[2])\n"
      "  return \"OK\"\n"
      "end\n"
      "return redis.call(\"set\", KEYS[1], ARGV[1], \"NX\", \"PX\", ARGV[2])\n");
  return s;
}

const Script& ReleaseScript() {
  static const Script s(
      "if redis.call(\"get\", KEYS[1]) == ARGV[1] then\n"
      "  return redis.call(\"del\", KEYS[1])\n"
      "end\n"
      "return 0\n");
  return s;
}

// With 8500 ms left and 2000 asked, the key is cut to 2000; with 1500 left it keeps 1500, and the
// reply is still 1.
const Script& HoldScript() {
  static const Script s(
      "if redis.call(\"get\", KEYS[1]) == ARGV[1] then\n"
      "  if redis.call(\"pttl\", KEYS[1]) > tonumber(ARGV[2]) then\n"
      "    redis.call(\"pexpire\", KEYS[1], ARGV[2])\n"
      "  end\n"
      "  return 1\n"
      "end\n"
      "return 0\n");
  return s;
}

RedisLock::RedisLock(std::shared_ptr<Redis> store, std::string key)
    : store_(std::move(store)), key_(std::move(key)), id_(randomStr(kTokenLength)) {}

// Written out because an atomic member cannot be copied. The copy carries the same token, so the
// server takes both objects for one holder: either can renew or release the key.
RedisLock::RedisLock(const RedisLock& other)
    : store_(other.store_), seconds_(other.seconds_.load()), key_(other.key_), id_(other.id_) {}

RedisLock NewRedisLock(std::shared_ptr<Redis> store, std::string key) {
  return RedisLock(std::move(store), std::move(key));
}

Result<bool> RedisLock::AcquireCtx(const Ctx& ctx) {
  // Widened to 64 bits before multiplying, so large second counts do not wrap. 8 gives 8500, and
  // the default 0 still gives a valid 500 ms.
  const uint64_t ms = static_cast<uint64_t>(seconds_.load(std::memory_order_relaxed)) * 1000 + 500;
  Result<Reply> r = store_ && store_->Rdb ? store_->Rdb->RunScript(ctx, AcquireScript(), {key_}, {id_, std::to_string(ms)})
                                          : Result<Reply>(std::unexpected(Error("redis: no client")));
  // SET with NX answers nil when the key exists, here under another token.
  if (r && r->IsNil()) {
    redis::CountLock(redis::LockBackend::kRedis, redis::LockOutcome::kBusy);
    return false;
  }
  if (!r) {
    redis::CountLock(redis::LockBackend::kRedis, ctx.Stopped() ? redis::LockOutcome::kCanceled : redis::LockOutcome::kError);
    base::Printf("Error on acquiring lock for {}, {}\n", key_, r.error().Text());
    std::fflush(stdout);
    return std::unexpected(r.error());
  }
  // "OK" is a status reply when the key was set, a bulk text when it was renewed.
  if (r->IsText("OK")) {
    redis::CountLock(redis::LockBackend::kRedis, redis::LockOutcome::kAcquired);
    return true;
  }
  redis::CountLock(redis::LockBackend::kRedis, redis::LockOutcome::kError);
  base::Printf("Unknown reply when acquiring lock for {}: {}\n", key_, FormatValue(*r));
  std::fflush(stdout);
  return false;
}

Result<bool> RedisLock::ReleaseCtx(const Ctx& ctx) {
  if (!store_ || !store_->Rdb) return std::unexpected(Error("redis: no client"));
  auto r = store_->Rdb->RunScript(ctx, ReleaseScript(), {key_}, {id_});
  if (!r) return std::unexpected(r.error());
  // 0 means the key had expired or holds another token.
  if (r->type == Reply::Type::Integer) return r->integer == 1;
  return false;
}

}  // namespace ordanix::redis

namespace ordanix::redis {

Result<bool> RedisLock::ReleaseAfterCtx(const Ctx& ctx, std::chrono::milliseconds left) {
  if (left <= std::chrono::milliseconds::zero()) return ReleaseCtx(ctx);
  if (!store_ || !store_->Rdb) return std::unexpected(Error("redis: no client"));
  auto r = store_->Rdb->RunScript(ctx, HoldScript(), {key_}, {id_, std::to_string(left.count())});
  if (!r) return std::unexpected(r.error());
  return r->type == Reply::Type::Integer && r->integer == 1;
}

}  // namespace ordanix::redis
