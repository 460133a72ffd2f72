// The lock's edge cases against real servers: one server, one server over TLS,
// a three-master cluster, and the same cluster over TLS.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "redis/redis.h"
#include "redis/redislock.h"
#include "redis_env.h"

namespace ordanix::redis {
namespace {

using namespace std::chrono_literals;

enum class Mode { Node, Tls, Cluster, TlsCluster };

void PrintTo(Mode m, std::ostream* os);

std::string ModeName(const ::testing::TestParamInfo<Mode>& i) {
  switch (i.param) {
    case Mode::Node: return "Node";
    case Mode::Tls: return "Tls";
    case Mode::Cluster: return "Cluster";
    default: return "TlsCluster";
  }
}

// Servers are started once per mode and shared by the cases of that mode.
struct Backend {
  std::unique_ptr<testing::RedisServer> server;
  std::unique_ptr<testing::RedisCluster> cluster;
  std::string problem;
};

class RedisLockTest : public ::testing::TestWithParam<Mode> {
 protected:
  static std::map<Mode, Backend>& Backends() {
    static std::map<Mode, Backend> b;
    return b;
  }
  static void TearDownTestSuite() { Backends().clear(); }

  void SetUp() override {
    ORDANIX_REQUIRE_REDIS();
    auto& b = Backends()[GetParam()];
    if (!b.server && !b.cluster && b.problem.empty()) {
      if (IsCluster()) {
        b.cluster = std::make_unique<testing::RedisCluster>(3, GetParam() == Mode::TlsCluster);
        if (!b.cluster->Ok()) b.problem = b.cluster->Problem();
      } else {
        testing::RedisServerOptions o;
        o.tls = GetParam() == Mode::Tls;
        b.server = std::make_unique<testing::RedisServer>(o);
        if (!b.server->Ok()) b.problem = b.server->Problem();
      }
    }
    ASSERT_TRUE(b.problem.empty()) << b.problem;
    config::Publish(IsCluster() ? test::ClusterConfig(*b.cluster, GetParam() == Mode::TlsCluster)
                                                : test::NodeConfig(*b.server, GetParam() == Mode::Tls));
    auto r = New();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    store_ = *r;
  }
  void TearDown() override {
    if (store_) store_->Rdb->Close();
  }
  bool IsCluster() const { return GetParam() == Mode::Cluster || GetParam() == Mode::TlsCluster; }

  int64_t Pttl(const std::string& key) {
    auto r = store_->Rdb->Do({"PTTL", key});
    EXPECT_TRUE(r.has_value());
    return r ? r->integer : -100;
  }
  std::string Get(const std::string& key) {
    auto r = store_->Rdb->Do({"GET", key});
    EXPECT_TRUE(r.has_value());
    return r && !r->IsNil() ? r->str : "<nil>";
  }
  std::string Key(const std::string& base) {
    return base + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + randomStr(6);
  }

  std::shared_ptr<Redis> store_;
};

TEST_P(RedisLockTest, AcquireTwiceRenewsTheExpiry) {
  auto key = Key("renew");
  auto lock = NewRedisLock(store_, key);
  lock.SetExpire(8);
  auto first = lock.Acquire();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(*first);
  // Shorten the life by hand, then renew: the renewal sets it back to 8500 ms.
  ASSERT_TRUE(store_->Rdb->Do({"PEXPIRE", key, "1000"}).has_value());
  auto second = lock.Acquire();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_TRUE(*second);
  EXPECT_GT(Pttl(key), 8000);
  EXPECT_EQ(Get(key), lock.Id());
  // The two answers differ in kind (status, then bulk); both count as acquired,
  // which is what the raw script shows.
  auto raw = store_->Rdb->RunScript(Ctx::Background(), AcquireScript(), {key}, {lock.Id(), "8500"});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->type, Reply::Type::String);
  EXPECT_EQ(raw->str, "OK");
}

TEST_P(RedisLockTest, SecondHolderGetsFalseQuietly) {
  auto key = Key("busy");
  auto a = NewRedisLock(store_, key);
  auto b = NewRedisLock(store_, key);
  a.SetExpire(8);
  b.SetExpire(8);
  ASSERT_TRUE(a.Acquire().value_or(false));
  ::testing::internal::CaptureStdout();
  auto got = b.Acquire();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(*got);
  EXPECT_EQ(Get(key), a.Id());
  // b's release leaves a's key alone.
  auto rel = b.Release();
  ASSERT_TRUE(rel.has_value());
  EXPECT_FALSE(*rel);
  EXPECT_EQ(Get(key), a.Id());
}

TEST_P(RedisLockTest, ReleaseAfterLapseKeepsTheNewHoldersKey) {
  auto key = Key("lapse");
  auto a = NewRedisLock(store_, key);
  auto b = NewRedisLock(store_, key);
  a.SetExpire(0);  // 500 ms
  b.SetExpire(8);
  ASSERT_TRUE(a.Acquire().value_or(false));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(b.Acquire().value_or(false));
  auto rel = a.Release();
  ASSERT_TRUE(rel.has_value());
  EXPECT_FALSE(*rel);
  EXPECT_EQ(Get(key), b.Id());
  auto mine = b.Release();
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(*mine);
  EXPECT_EQ(Get(key), "<nil>");
}

TEST_P(RedisLockTest, ExpiryOfEightSecondsIsEightThousandFiveHundredMs) {
  auto key = Key("ttl");
  auto lock = NewRedisLock(store_, key);
  EXPECT_TRUE(lock.Acquire().value_or(false));  // no expiry set: 500 ms
  EXPECT_LE(Pttl(key), 500);
  lock.SetExpire(8);
  EXPECT_TRUE(lock.Acquire().value_or(false));
  auto ttl = Pttl(key);
  EXPECT_GT(ttl, 8300);
  EXPECT_LE(ttl, 8500);
}

TEST_P(RedisLockTest, ScriptsAreResentWhenTheServerForgotThem) {
  // Flush the scripts everywhere: every node must answer NOSCRIPT once and
  // then get the full text.
  if (IsCluster()) {
    auto& cl = *Backends()[GetParam()].cluster;
    for (size_t i = 0; i < cl.Size(); ++i) ASSERT_EQ(cl.Node(i).Cli({"SCRIPT", "FLUSH"}).status, 0);
  } else {
    ASSERT_TRUE(store_->Rdb->Do({"SCRIPT", "FLUSH"}).has_value());
  }
  for (int i = 0; i < 12; ++i) {  // twelve keys reach all three masters
    auto lock = NewRedisLock(store_, Key("noscript" + std::to_string(i)));
    lock.SetExpire(8);
    auto got = lock.Acquire();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(*got);
    auto rel = lock.Release();
    ASSERT_TRUE(rel.has_value()) << rel.error().Text();
    EXPECT_TRUE(*rel);
  }
}

TEST_P(RedisLockTest, ManyThreadsOneWinnerPerKey) {
  auto key = Key("race");
  std::atomic<int> winners{0};
  std::atomic<int> errors{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      auto l = NewRedisLock(store_, key);
      l.SetExpire(8);
      auto r = l.Acquire();
      if (!r) ++errors;
      else if (*r) ++winners;
    });
  }
  ts.clear();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(winners.load(), 1);
}

void PrintTo(Mode m, std::ostream* os) { *os << ModeName(::testing::TestParamInfo<Mode>(m, 0)); }

// A holder whose work ended early gives the key up no earlier than a time: the
// key's life is cut to what is left, never lengthened, another holder's key is
// left alone, and with nothing left it goes at once.
TEST_P(RedisLockTest, ReleaseAfterCutsTheLifeOnly) {
  struct Case {
    const char* what;
    uint32_t seconds;               // the life taken (+500 ms)
    std::chrono::milliseconds left;
    int64_t ttlAbove, ttlAtMost;    // the key's PTTL after; -2: gone
  } cases[] = {
      {"cut to what is left", 8, 2000ms, 1000, 2000},
      {"never lengthened", 1, 5000ms, 0, 1500},
      {"nothing left: released", 8, 0ms, -3, -2},
      {"past: released", 8, -100ms, -3, -2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto key = Key("after");
    auto lock = NewRedisLock(store_, key);
    lock.SetExpire(k.seconds);
    ASSERT_TRUE(lock.Acquire().value_or(false));
    auto r = lock.ReleaseAfterCtx(Ctx::Background(), k.left);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(*r);
    const int64_t ttl = Pttl(key);
    EXPECT_GT(ttl, k.ttlAbove);
    EXPECT_LE(ttl, k.ttlAtMost);
  }
  auto key = Key("others");
  auto a = NewRedisLock(store_, key);
  auto b = NewRedisLock(store_, key);
  a.SetExpire(8);
  ASSERT_TRUE(a.Acquire().value_or(false));
  auto r = b.ReleaseAfterCtx(Ctx::Background(), 100ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_GT(Pttl(key), 8000);
  EXPECT_EQ(Get(key), a.Id());
}

INSTANTIATE_TEST_SUITE_P(Modes, RedisLockTest, ::testing::Values(Mode::Node, Mode::Tls, Mode::Cluster, Mode::TlsCluster),
                         ModeName);

}  // namespace
}  // namespace ordanix::redis
