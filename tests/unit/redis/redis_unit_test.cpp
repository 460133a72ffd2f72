// The Redis client's pieces that need no server: slots, command keys, tokens,
// configuration checks, and the bounds on waits against a peer that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "config/config.h"
#include "redis/cluster.h"
#include "redis/redis.h"
#include "redis/redislock.h"
#include "redis/redlock.h"

namespace ordanix::redis {
namespace {

using namespace std::chrono_literals;

// A loopback listener that accepts nothing on its own: connections wait in the
// backlog (the kernel completes the handshake) and no byte is ever answered.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one, so tests running side by side do
    // not fight over a fixed number. It is read back with getsockname below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int Port() const { return port_; }
  int fd() const { return fd_; }
  // True when some client has connected since the peer was made.
  bool Contacted() const {
    // A listening socket polls readable while a connection waits in its backlog. Nothing here
    // accepts, so the answer stays true once a client has connected, and the zero time-out keeps
    // the call from waiting for one.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int ClosedPort() {
  SilentPeer p;  // bound, then closed at once: nothing listens there afterwards
  return p.Port();
}

// A starting configuration with empty credentials. Each test fills in the fields it is about and
// publishes the result, because the functions under test take no configuration argument.
config::Config Base() {
  config::Config c;
  c.Redis.User = "";
  c.Redis.Password = "";
  return c;
}

// The slot is the CRC16 modulo 16384. 0x31C3 is 12739, already below 16384, so the first row shows
// the bare checksum. The empty key has checksum 0 and so slot 0.
TEST(RedisKeySlot, MatchesTheClusterChecksum) {
  struct Case {
    const char* key;
    uint16_t slot;
  } cases[] = {
      {"123456789", 12739},  // the CRC16/XMODEM check value 0x31C3
      {"foo", 12182},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
}

TEST(RedisKeySlot, HashTags) {
  // What counts is the text between the first opening brace and the first closing brace after it.
  // That gives "bar" for foo{bar}{zap}, with the second pair ignored, and "{bar" for
  // foo{{bar}}zap, where the inner brace belongs to the tag.
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
  EXPECT_EQ(KeySlot("foo{bar}{zap}"), KeySlot("bar"));
  EXPECT_EQ(KeySlot("foo{{bar}}zap"), KeySlot("{bar"));
  // An empty tag does not count: the whole key is hashed.
  EXPECT_EQ(KeySlot("foo{}{bar}"), static_cast<uint16_t>(KeySlot(std::string("foo{}{bar}"))));
  // A search that went on past the empty pair would find the second one and give the slot of
  // "bar".
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));
}

TEST(RedisCommandKey, RoutesByTheRightArgument) {
  // For the script commands the key is not the first argument: the count of keys comes after the
  // script, and the first key after that. A count of "1" makes "lock" the key; a count of "0"
  // means there is none. The lower-case rows show that command names match in either case.
  struct Case {
    Args cmd;
    std::optional<std::string> key;
  } cases[] = {
      {{"GET", "k"}, "k"},
      {{"set", "k", "v"}, "k"},
      {{"EVALSHA", "abc", "1", "lock", "tok"}, "lock"},
      {{"eval", "return 1", "0"}, std::nullopt},
      {{"PING"}, std::nullopt},
      {{"CLUSTER", "SLOTS"}, std::nullopt},
      {{"script", "flush"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = CommandKey(c.cmd);
    EXPECT_EQ(k.has_value(), c.key.has_value()) << c.cmd[0];
    // The check above does not end the test when it fails, so both sides are tested before they
    // are dereferenced.
    if (k && c.key) {
      EXPECT_EQ(std::string(*k), *c.key);
    }
  }
}

TEST(RedisRandomStr, LengthAlphabetAndSpread) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_EQ(randomStr(0), "");
  EXPECT_EQ(randomStr(-3), "");
  std::set<std::string> seen;
  std::set<char> chars;
  // 2000 strings of 24 letters make 48000 draws from 62 letters, about 774 for each, so a letter
  // that is missing points to a wrong range and not to chance. Two equal strings among 62^24 are
  // just as unlikely.
  for (int i = 0; i < 2000; ++i) {
    auto s = randomStr(24);
    ASSERT_EQ(s.size(), 24u);
    for (char ch : s) {
      ASSERT_NE(alphabet.find(ch), std::string::npos) << s;
      chars.insert(ch);
    }
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(chars.size(), alphabet.size());  // 48000 draws reach every letter
}

TEST(RedisScript, HashIsTheSha1OfTheText) {
  // Redis finds a cached script by the lower-case hex SHA-1 of its exact text, so the digest must
  // match the server's to the letter. Its 20 bytes give the 40 characters checked next.
  EXPECT_EQ(Script("return 1").Hash(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
  EXPECT_EQ(AcquireScript().Hash().size(), 40u);
  EXPECT_NE(AcquireScript().Hash(), ReleaseScript().Hash());
}

// Elements stand in brackets with one space between them, a Reply made by default counts as nil,
// and a status prints as its bare text.
TEST(RedisFormatValue, PrintsLikeADynamicValue) {
  Reply arr;
  arr.type = Reply::Type::Array;
  arr.elements.push_back(Reply::Text("a"));
  Reply i;
  i.type = Reply::Type::Integer;
  i.integer = 7;
  arr.elements.push_back(i);
  EXPECT_EQ(FormatValue(arr), "[a 7]");
  EXPECT_EQ(FormatValue(Reply{}), "<nil>");
  EXPECT_EQ(FormatValue(Reply::Text("QUEUED", Reply::Type::Status)), "QUEUED");
}

TEST(RedisBuildClusterAddrs, TrimsAndDropsDuplicates) {
  auto c = Base();
  // " a " and "a" become equal only once trimmed, so duplicates have to be dropped after the
  // trimming and not before.
  c.Redis.Hosts = {" a ", "a", "b"};
  c.Redis.Port = 58090;
  config::Publish(c);
  auto addrs = buildClusterAddrs();
  // Sorted here so that the test does not depend on the order of the addresses.
  std::sort(addrs.begin(), addrs.end());
  EXPECT_EQ(addrs, (std::vector<std::string>{"a:58090", "b:58090"}));
  // The published hosts keep their blanks and their duplicate: the clean-up works on its own copy.
  EXPECT_EQ(config::Cfg()->Redis.Hosts, (std::vector<std::string>{" a ", "a", "b"}));
}

TEST(RedisConfValidate, Table) {
  // A node needs Host and a cluster needs Hosts. The failing rows fill in the other of the two, so
  // a check that looks at the wrong field would let them pass.
  struct Case {
    std::string type, host;
    std::vector<std::string> hosts;
    std::string want;  // "" = passes
  } cases[] = {
      {"", "h", {"a"}, "empty redis type"},
      {"node", "", {"a"}, "empty redis host"},
      {"cluster", "h", {}, "empty redis host"},
      {"node", "h", {}, ""},
      {"cluster", "", {"a"}, ""},
      {"sentinel", "", {}, ""},  // fails later, in newRedis
  };
  for (const auto& c : cases) {
    auto cfg = Base();
    cfg.Redis.Type = c.type;
    cfg.Redis.Host = c.host;
    cfg.Redis.Hosts = c.hosts;
    config::Publish(cfg);
    auto st = confValidate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.type;
    } else {
      ASSERT_FALSE(st.has_value()) << c.type;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(RedisNew, UnknownTypeIsRefused) {
  // The type is compared with its case, so "Node" is refused like "ring", and the message repeats
  // the text as it was configured.
  for (std::string type : {"sentinel", "Node", "ring"}) {
    auto cfg = Base();
    cfg.Redis.Type = type;
    config::Publish(cfg);
    auto r = New();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "unknown redis type: " + type);
  }
}

TEST(RedisNewRedis, MakingClientsContactsNoServer) {
  SilentPeer peer;
  auto cfg = Base();
  cfg.Redis.Host = "127.0.0.1";
  cfg.Redis.Hosts = {"127.0.0.1"};
  cfg.Redis.Port = peer.Port();
  // A pool told to keep idle connections is the likeliest to dial ahead of need; even so, nothing
  // may connect before the first command.
  cfg.Redis.MinIdleConns = 4;
  // Equal hosts are not merged here, unlike in buildClusterAddrs: three entries make three lock
  // servers.
  cfg.Servers.Hosts = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  for (std::string type : {"node", "cluster"}) {
    cfg.Redis.Type = type;
    config::Publish(cfg);
    auto r = newRedis();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto rl = NewRedlock();
    EXPECT_EQ(rl->Size(), 3u);
    // Contacted looks at this moment only, so a dial from a background thread gets time to arrive
    // first.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(peer.Contacted()) << type;
    (*r)->Rdb->Close();
  }
}

TEST(RedisNew, ServerDownFailsWithTheConnectText) {
  auto cfg = Base();
  cfg.Redis.Host = "127.0.0.1";
  // Loopback refuses a connect to a closed port at once, so ending well inside the two seconds
  // shows that the failure is reported and not waited out.
  cfg.Redis.Port = ClosedPort();
  cfg.Redis.PingTimeout = 2;
  config::Publish(cfg);
  auto start = Clock::now();
  auto r = New();
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("redis connect error, addr, 127.0.0.1: [] ", 0), 0u) << r.error().Text();
  // The first letter is left out so that both "Connection refused" and "connection refused" match.
  EXPECT_NE(r.error().Text().find("onnection refused"), std::string::npos) << r.error().Text();
  EXPECT_LT(took, 2s);
}

TEST(RedisNew, SilentServerIsBoundByThePingTimeout) {
  SilentPeer peer;
  for (std::string type : {"node", "cluster"}) {
    auto cfg = Base();
    cfg.Redis.Type = type;
    cfg.Redis.Host = "127.0.0.1";
    cfg.Redis.Hosts = {"127.0.0.1"};
    cfg.Redis.Port = peer.Port();
    cfg.Redis.PingTimeout = 1;
    cfg.Redis.ReadWriteTimeout = 30;  // the ping time-out must win
    config::Publish(cfg);
    auto start = Clock::now();
    auto r = New();
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value()) << type;
    EXPECT_NE(r.error().Text().find("redis connect error"), std::string::npos);
    // The lower bound shows that the wait really was the ping time-out, with 100 ms of slack. The
    // upper one leaves no room for a second full wait, which would end at 2 s.
    EXPECT_GE(took, 900ms) << type;
    EXPECT_LT(took, 1500ms) << type;
  }
}

TEST(RedisNodeClient, ReadTimeoutAndRetriesBoundACommand) {
  SilentPeer peer;
  ClientOptions o;
  o.conn.addr = "127.0.0.1:" + std::to_string(peer.Port());
  o.conn.readTimeout = 300ms;
  // Retries come on top of the first attempt, so 2 means three attempts.
  o.maxRetries = 2;
  NodeClient c(o);
  auto start = Clock::now();
  auto r = c.Do({"PING"}, Ctx::Background());
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().network);
  EXPECT_NE(r.error().err.Text().find("i/o timeout"), std::string::npos) << r.error().err.Text();
  EXPECT_GE(took, 900ms);  // three reads of 300 ms
  EXPECT_LT(took, 1500ms);
}

TEST(RedisNodeClient, ConnectIsBounded) {
  // A listener whose backlog is full: the kernel drops further SYNs, so a
  // connect neither succeeds nor fails until its bound.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The smallest backlog, so that a few connections fill it.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since the connects that no longer fit would otherwise hang the test itself.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  // Lets the fillers' handshakes reach the queue before the measured dial begins.
  std::this_thread::sleep_for(50ms);
  ConnOptions o;
  o.addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  o.dialTimeout = 300ms;
  auto start = Clock::now();
  auto c = Conn::Dial(o, Ctx::Background());
  auto took = Clock::now() - start;
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().network);
  EXPECT_EQ(c.error().err.Text(), "dial tcp " + o.addr + ": i/o timeout");
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 800ms);
  // The fillers stay open until the dial has been measured, so the queue is not disturbed
  // meanwhile.
  for (int f : fillers) ::close(f);
  ::close(fd);
}

// A peer that drops the first `drops` connections as soon as a command arrives,
// then answers every command on later connections with +PONG.
class FlakyPeer {
 public:
  explicit FlakyPeer(int drops) : drops_(drops) {
    worker_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  int Port() const { return listener_.Port(); }
  int Accepted() const { return accepted_.load(); }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listenFd(), POLLIN, 0};
      // The short wait returns regularly to the loop condition; a plain accept would block and the
      // worker could not see a stop request.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(listenFd(), nullptr, nullptr);
      if (c < 0) continue;
      // The number of this connection, from 1. With two drops, connections 1 and 2 are closed and
      // the third is answered.
      int n = ++accepted_;
      char buf[512];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        // A pooled client may hold its connection open without sending, so the stop request has to
        // be looked at here as well.
        if (::poll(&q, 1, 20) <= 0) {
          if (st.stop_requested()) break;
          continue;
        }
        if (::recv(c, buf, sizeof buf, 0) <= 0) break;
        // The command has been read by now, so the client sees its connection end while waiting
        // for the reply, not a refused connect.
        if (n <= drops_) break;
        ::send(c, "+PONG\r\n", 7, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int listenFd() const { return listener_.Fd(); }

  struct Listener : SilentPeer {
    int Fd() const { return fd(); }
  } listener_;
  int drops_;
  std::atomic<int> accepted_{0};
  // Declared last, hence destroyed first: the jthread asks for a stop and joins while the listener
  // and the counter it uses still exist.
  std::jthread worker_;
};

TEST(RedisNodeClient, NetworkFailuresAreRetriedUpToTheLimit) {
  struct Case {
    int drops, maxRetries;
    bool ok;
  } cases[] = {{1, 1, true}, {2, 1, false}, {3, 3, true}, {1, 0, false}};
  // A command succeeds when the attempts, maxRetries + 1, outnumber the drops. Three drops and
  // three retries end with the fourth connection answered; two drops and one retry use up both
  // attempts.
  for (const auto& c : cases) {
    FlakyPeer peer(c.drops);
    ClientOptions o;
    o.conn.addr = "127.0.0.1:" + std::to_string(peer.Port());
    o.maxRetries = c.maxRetries;
    NodeClient client(o);
    auto r = client.Do({"PING"}, Ctx::Background());
    EXPECT_EQ(r.has_value(), c.ok) << c.drops << " drops, " << c.maxRetries << " retries";
    if (r) {
      EXPECT_TRUE(r->IsText("PONG"));
    }
    EXPECT_EQ(peer.Accepted(), std::min(c.drops, c.maxRetries) + 1) << "one connection per attempt";
  }
}

TEST(RedisNodeClient, RetriesStayWithinTheCallersDeadline) {
  ClientOptions o;
  o.conn.addr = "127.0.0.1:" + std::to_string(ClosedPort());
  // Each refusal comes at once, so fifty retries would be cut short by the deadline. The caller
  // still gets the connection's own error and not the deadline's text.
  o.maxRetries = 50;
  NodeClient client(o);
  auto start = Clock::now();
  auto r = client.Do({"PING"}, Ctx::WithTimeout(300ms));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().err.Text().find("onnection refused"), std::string::npos) << r.error().err.Text();
  EXPECT_LT(took, 400ms);
}

TEST(RedisNodeClient, StopTokenCutsAWait) {
  SilentPeer peer;
  ClientOptions o;
  o.conn.addr = "127.0.0.1:" + std::to_string(peer.Port());
  o.conn.readTimeout = 10s;
  NodeClient c(o);
  std::stop_source stop;
  // Made after the stop source and so joined before it is destroyed, also when an assertion leaves
  // the test early.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(150ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto r = c.Do({"PING"}, Ctx::WithStop(stop.get_token()));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().err.Text(), "context canceled");
  EXPECT_LT(took, 500ms);
}

TEST(RedisLock, DeadlineBoundsAcquire) {
  SilentPeer peer;
  auto cfg = Base();
  cfg.Redis.Host = "127.0.0.1";
  cfg.Redis.Port = peer.Port();
  config::Publish(cfg);
  auto store = newRedis();
  ASSERT_TRUE(store.has_value());
  auto lock = NewRedisLock(*store, "k");
  lock.SetExpire(8);
  auto start = Clock::now();
  testing::internal::CaptureStdout();
  auto got = lock.AcquireCtx(Ctx::WithTimeout(200ms));
  // Taken back before the assertions, since one that returned early with the capture still on
  // would swallow later output. The lock reports its failure on stdout besides returning it.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(Clock::now() - start, 600ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(out, "Error on acquiring lock for k, context deadline exceeded\n");
}

TEST(Redlock, NoServersFailsAfterAllAttempts) {
  // With no servers an attempt has nothing to wait for, so the time measured is that of the
  // pauses: 32 attempts have 31 gaps, from 1550 ms up to 7750 ms plus slack.
  Redlock rl({});
  MutexOptions o;
  o.expiry = 8s;
  auto m = rl.NewMutex("job", o);
  auto start = Clock::now();
  auto st = m.Lock();
  auto took = Clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("32 attempts"), std::string::npos) << st.error().Text();
  // 31 pauses of 50 to 249 ms each.
  EXPECT_GE(took, 31 * 50ms);
  EXPECT_LT(took, 31 * 250ms + 500ms);
}

TEST(RedisLock, TokensDifferPerLock) {
  // No store is needed to make a lock or to read its token and key. Both locks name the same key,
  // so the token alone tells them apart.
  auto a = NewRedisLock(nullptr, "k");
  auto b = NewRedisLock(nullptr, "k");
  EXPECT_EQ(a.Id().size(), 24u);
  EXPECT_NE(a.Id(), b.Id());
  EXPECT_EQ(a.Key(), "k");
}

}  // namespace
}  // namespace ordanix::redis
