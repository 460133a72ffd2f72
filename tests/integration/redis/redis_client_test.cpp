// The single-server client against a real server: authentication, the pool and
// its floor of idle connections, retries only for network failures, and a
// server restart survived without a new client.
#include <gtest/gtest.h>

#include <thread>

#include "redis/redis.h"
#include "redis/redislock.h"
#include "redis_env.h"

namespace ordanix::redis {
namespace {

using namespace std::chrono_literals;

// Each case publishes its own credentials and builds a new client with New(). A failed case must
// name the connect step and give the server's own error code, and must not leak the password into
// the text.
TEST(RedisAuth, PasswordAndUserCombinations) {
  ORDANIX_REQUIRE_REDIS();
  // The space and the quote expose any step that splits or quotes the password badly.
  const std::string pw = "s3cret pass'word";
  testing::RedisServerOptions o;
  // requirepass sets the password of the default user. In the ACL rule, "on" enables zelmar,
  // ">zpw" adds a password, and the rest opens all keys, channels and commands, so a refusal can
  // only come from the login.
  o.extraArgs = {"--requirepass", pw, "--user", "zelmar", "on", ">zpw", "~*", "&*", "+@all"};
  testing::RedisServer s(o);
  ASSERT_TRUE(s.Ok()) << s.Problem();
  struct Case {
    std::string user, password;
    bool ok;
  } cases[] = {
      {"", pw, true},            // AUTH password
      {"default", pw, true},     // AUTH user password
      {"zelmar", "zpw", true},   // a named user
      {"zelmar", pw, false},
      {"", "wrong", false},
      {"", "", false},           // no AUTH at all: the PING is refused
  };
  for (const auto& c : cases) {
    auto cfg = test::NodeConfig(s);
    cfg.Redis.User = c.user;
    cfg.Redis.Password = c.password;
    // New() takes no arguments and works from the published configuration, so publishing has to
    // come first.
    config::Publish(cfg);
    auto start = Clock::now();
    auto r = New();
    EXPECT_LT(Clock::now() - start, 1s) << "an authentication error is not retried";
    EXPECT_EQ(r.has_value(), c.ok) << c.user << "/" << c.password << ": " << (r ? "" : r.error().Text());
    if (!r) {
      EXPECT_NE(r.error().Text().find("redis connect error"), std::string::npos);
      // A rejected AUTH answers WRONGPASS. With no credentials sent, the first command is refused
      // with NOAUTH instead.
      EXPECT_TRUE(r.error().Text().find("WRONGPASS") != std::string::npos ||
                  r.error().Text().find("NOAUTH") != std::string::npos)
          << r.error().Text();
      // Searching for an empty string matches at position 0, so the leak check would fail for the
      // case without a password.
      if (!c.password.empty()) {
        EXPECT_EQ(r.error().Text().find(c.password), std::string::npos);
      }
    } else {
      (*r)->Rdb->Close();
    }
  }
}

class RedisNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORDANIX_REQUIRE_REDIS();
    server_ = std::make_unique<testing::RedisServer>();
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // server_ without checking it.
    ASSERT_TRUE(server_->Ok()) << server_->Problem();
  }
  std::unique_ptr<testing::RedisServer> server_;
};

TEST_F(RedisNodeTest, IdleFloorIsFilledInTheBackgroundAfterFirstUse) {
  ClientOptions o = clientOptions(test::NodeConfig(*server_).Redis, server_->Addr());
  o.minIdle = 5;
  NodeClient c(o);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.Stats().open, 0) << "making the client opens nothing";
  ASSERT_TRUE(c.Do({"PING"}, Ctx::Background()).has_value());
  // Polls for up to 100 x 20ms = 2s, because the fill runs in the background and may still be
  // under way when PING returns.
  for (int i = 0; i < 100 && c.Stats().idle < 5; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(c.Stats().idle, 5);
  auto clients = server_->Cli({"CLIENT", "LIST"});
  EXPECT_GE(std::count(clients.out.begin(), clients.out.end(), '\n'), 5 + 1);  // + redis-cli itself
}

TEST_F(RedisNodeTest, PoolNeverExceedsItsBound) {
  ClientOptions o = clientOptions(test::NodeConfig(*server_).Redis, server_->Addr());
  // With no idle floor, only the workers' own demand opens connections.
  o.minIdle = 0;
  o.poolSize = 3;
  NodeClient c(o);
  std::atomic<int> maxOpen{0}, failures{0};
  std::vector<std::jthread> ts;
  // Twelve workers share three connections, so at least nine are without one at any moment. They
  // have to wait their turn, and a wait that ends in an error counts as a failure.
  for (int t = 0; t < 12; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!c.Do({"INCR", "n"}, Ctx::Background())) ++failures;
        int open = c.Stats().open;
        int seen = maxOpen.load();
        // Raises the shared maximum without a lock. A failed exchange reloads seen: with open 3
        // and seen 1, if another thread stores 2 first, the loop compares 3 with 2 and tries
        // again.
        while (open > seen && !maxOpen.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the totals below are final.
  ts.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxOpen.load(), 3);
  auto n = c.Do({"GET", "n"}, Ctx::Background());
  ASSERT_TRUE(n.has_value());
  // 12 workers x 200 increments = 2400. INCR is not idempotent, so a lost or repeated command
  // would change the sum.
  EXPECT_EQ(n->str, "2400");
}

TEST_F(RedisNodeTest, ErrorRepliesAreNotRetried) {
  config::Publish(test::NodeConfig(*server_));
  auto store = New();
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  // The key holds a string, so the hash command below gets an error reply over a healthy
  // connection.
  ASSERT_TRUE((*store)->Rdb->Do({"SET", "h", "text"}).has_value());
  // Counted on the server, where a silent retry would show up as a difference of 2.
  const auto before = test::CommandCalls(*server_, "hget");
  auto r = (*store)->Rdb->Do({"HGET", "h", "f"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("WRONGTYPE", 0), 0u) << r.error().Text();
  EXPECT_EQ(test::CommandCalls(*server_, "hget") - before, 1);
}

TEST_F(RedisNodeTest, KilledConnectionsAndARestartAreSurvived) {
  config::Publish(test::NodeConfig(*server_));
  auto store = New();
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  auto lock = NewRedisLock(*store, "restart");
  lock.SetExpire(8);
  ASSERT_TRUE(lock.Acquire().value_or(false));

  // The server drops every client: the idle connections are stale now.
  server_->Cli({"CLIENT", "KILL", "TYPE", "normal"});
  // The kill drops connections, not data. Unless the key has expired, success also needs the same
  // lock object to be able to take its own lock again.
  auto again = lock.Acquire();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE(*again);

  // Down: a clear network error, within the bounds.
  server_->Stop();
  auto start = Clock::now();
  auto down = (*store)->Rdb->Do({"GET", "restart"});
  // The limit covers the whole call, including any retries after the refused connection.
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(down.has_value());
  EXPECT_NE(down.error().Text().find(server_->Addr()), std::string::npos) << down.error().Text();

  // Up again (empty, since nothing is saved): the same client works.
  ASSERT_TRUE(server_->Start()) << server_->Problem();
  // The restart also empties the server's script cache, so a lock script known only by its hash
  // has to be sent in full again.
  auto got = lock.Acquire();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(*got);
  auto rel = lock.Release();
  ASSERT_TRUE(rel.has_value());
  EXPECT_TRUE(*rel);
}

// Reads a counter that only grows while the server runs, so callers compare two readings. Each
// reading adds a redis-cli connection of its own; -1 means the field was not found.
int64_t ConnectionsReceived(const testing::RedisServer& s) {
  auto r = s.Cli({"INFO", "stats"});
  const std::string tag = "total_connections_received:";
  auto at = r.out.find(tag);
  return at == std::string::npos ? -1 : std::stoll(r.out.substr(at + tag.size()));
}

TEST(RedisConnections, AreReusedOverTcpAndTls) {
  ORDANIX_REQUIRE_REDIS();
  for (bool tls : {false, true}) {
    testing::RedisServerOptions o;
    o.tls = tls;
    testing::RedisServer s(o);
    ASSERT_TRUE(s.Ok()) << s.Problem();
    ClientOptions co = clientOptions(test::NodeConfig(s, tls).Redis, s.Addr());
    // A background fill would open extra connections and spoil the exact count.
    co.minIdle = 0;
    NodeClient c(co);
    // This reading already includes its own redis-cli connection. If it is 5, the client makes 6
    // and the second reading 7, a difference of 2.
    const auto before = ConnectionsReceived(s);
    for (int i = 0; i < 20; ++i) {
      auto r = c.Do({"PING"}, Ctx::Background());
      ASSERT_TRUE(r.has_value()) << r.error().err.Text();
      std::this_thread::sleep_for(5ms);  // leaves time for anything the server sends unasked
    }
    // One connection for the client, one for each redis-cli call.
    EXPECT_EQ(ConnectionsReceived(s) - before, 2) << (tls ? "tls" : "tcp");
  }
}

TEST(RedisConnections, IdleCheckTellsAFreshConnectionFromADroppedOne) {
  ORDANIX_REQUIRE_REDIS();
  for (bool tls : {false, true}) {
    testing::RedisServerOptions o;
    o.tls = tls;
    testing::RedisServer s(o);
    ASSERT_TRUE(s.Ok()) << s.Problem();
    ConnOptions co = clientOptions(test::NodeConfig(s, tls).Redis, s.Addr()).conn;
    // Dials without a pool, so nothing can replace the dropped connection before it is checked.
    auto c = Conn::Dial(co, Ctx::Background());
    ASSERT_TRUE(c.has_value()) << c.error().err.Text();
    std::this_thread::sleep_for(100ms);  // what a TLS server sends after the handshake has arrived
    // TLS 1.3 servers commonly send session tickets after the handshake. Unread bytes alone must
    // therefore not count as a closed connection.
    EXPECT_TRUE((*c)->IdleHealthy()) << (tls ? "tls" : "tcp");
    auto pong = (*c)->Do({"PING"}, Ctx::Background());
    ASSERT_TRUE(pong.has_value());
    EXPECT_TRUE(pong->IsText("PONG"));
    s.Cli({"CLIENT", "KILL", "TYPE", "normal"});
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE((*c)->IdleHealthy()) << (tls ? "tls" : "tcp");
  }
}

TEST(RedisTls, PlainClientAgainstTlsServerFailsWithinTheBound) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisServerOptions o;
  o.tls = true;
  testing::RedisServer s(o);
  ASSERT_TRUE(s.Ok()) << s.Problem();
  auto cfg = test::NodeConfig(s, /*tls=*/false);
  cfg.Redis.PingTimeout = 1;
  config::Publish(cfg);
  auto start = Clock::now();
  auto r = New();
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_FALSE(r.has_value());

  // Only the TLS flag changes against the same server, which ties the failure above to the plain
  // connection.
  cfg.Redis.Tls = true;
  config::Publish(cfg);
  auto ok = New();
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  auto set = (*ok)->Rdb->Do({"SET", "tls", "yes"});
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->IsText("OK"));
  // The server sees a TLS connection; redis-cli over TLS reads the value back.
  EXPECT_EQ(s.Cli({"GET", "tls"}).out, "yes\n");
}

}  // namespace
}  // namespace ordanix::redis
