#include "redis/redislock.h"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>
#include <random>

namespace ordanix::redis {
namespace {

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kTokenLength = 24;

// The process-wide source, seeded from the operating system so that two
// processes draw different tokens.
std::mt19937_64& source() {
  static std::mt19937_64 gen = [] {
    std::seed_seq::result_type seed[8];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) != 1) {
      std::random_device rd;
      for (auto& s : seed) s = rd();
    }
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937_64(seq);
  }();
  return gen;
}
std::mutex sourceMu;

}  // namespace

std::string randomStr(int n) {
  std::string out;
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  std::uniform_int_distribution<int> pick(0, 61);
  std::lock_guard lk(sourceMu);
  for (auto& ch : out) ch = kLetters[pick(source())];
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

RedisLock::RedisLock(std::shared_ptr<Redis> store, std::string key)
    : store_(std::move(store)), key_(std::move(key)), id_(randomStr(kTokenLength)) {}

RedisLock::RedisLock(const RedisLock& other)
    : store_(other.store_), seconds_(other.seconds_.load()), key_(other.key_), id_(other.id_) {}

RedisLock NewRedisLock(std::shared_ptr<Redis> store, std::string key) {
  return RedisLock(std::move(store), std::move(key));
}

Result<bool> RedisLock::AcquireCtx(const Ctx& ctx) {
  const uint64_t ms = static_cast<uint64_t>(seconds_.load(std::memory_order_relaxed)) * 1000 + 500;
  Result<Reply> r = store_ && store_->Rdb ? store_->Rdb->RunScript(ctx, AcquireScript(), {key_}, {id_, std::to_string(ms)})
                                          : Result<Reply>(std::unexpected(Error("redis: no client")));
  if (r && r->IsNil()) return false;
  if (!r) {
    std::printf("Error on acquiring lock for %s, %s\n", key_.c_str(), r.error().Text().c_str());
    std::fflush(stdout);
    return std::unexpected(r.error());
  }
  // "OK" is a status reply when the key was set, a bulk text when it was renewed.
  if (r->IsText("OK")) return true;
  std::printf("Unknown reply when acquiring lock for %s: %s\n", key_.c_str(), FormatValue(*r).c_str());
  std::fflush(stdout);
  return false;
}

Result<bool> RedisLock::ReleaseCtx(const Ctx& ctx) {
  if (!store_ || !store_->Rdb) return std::unexpected(Error("redis: no client"));
  auto r = store_->Rdb->RunScript(ctx, ReleaseScript(), {key_}, {id_});
  if (!r) return std::unexpected(r.error());
  if (r->type == Reply::Type::Integer) return r->integer == 1;
  return false;
}

}  // namespace ordanix::redis
