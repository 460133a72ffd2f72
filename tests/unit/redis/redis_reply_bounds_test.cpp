// Bounds on what one Redis reply may cost: its size, its element count and the
// read time-out, against fake servers that send what no real server would. A
// program of its own, so that the process's peak memory is this test's alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "redis/cluster.h"
#include "redis/conn.h"

namespace ordanix::redis {
namespace {

using namespace std::chrono_literals;

// A loopback peer that answers the first bytes of each connection with `reply`,
// then keeps sending `filler` (when set) until the client goes or `streamFor`
// ends. Connections are served one after the other.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string reply, std::string filler = {}, Clock::duration streamFor = 20s)
      : reply_(std::move(reply)), filler_(std::move(filler)), streamFor_(streamFor) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof a;
    ok = ok && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    EXPECT_TRUE(ok) << "fake server: cannot listen";
    port_ = ntohs(a.sin_port);
    worker_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~ScriptedPeer() {
    worker_.request_stop();
    worker_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted or still waiting to be: a retry shows here even if
  // the peer has not taken it yet.
  int Connections() const {
    pollfd p{fd_, POLLIN, 0};
    return accepted_.load() + (::poll(&p, 1, 0) > 0 ? 1 : 0);
  }

 private:
  // Sends all of `data` unless the client goes, the stream time ends or a stop.
  static bool sendAll(int c, const std::string& data, Clock::time_point until, const std::stop_token& st) {
    size_t off = 0;
    while (off < data.size()) {
      if (st.stop_requested() || Clock::now() >= until) return false;
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void handle(int c, const std::stop_token& st) {
    char buf[4096];
    for (;;) {  // the first bytes of a command
      if (st.stop_requested()) return;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(c, buf, sizeof buf, 0) <= 0) return;
      break;
    }
    const auto until = Clock::now() + streamFor_;
    if (!sendAll(c, reply_, until, st)) return;
    while (!filler_.empty())
      if (!sendAll(c, filler_, until, st)) return;
    while (!st.stop_requested()) {  // until the client closes
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) return;
    }
  }
  void serve(const std::stop_token& st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      handle(c, st);
      ::close(c);
    }
  }

  std::string reply_, filler_;
  Clock::duration streamFor_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread worker_;
};

// One status field of /proc/self/status, in kB.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Sets the peak resident size back to the current one, so that VmHWM measures
// what follows.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::string Repeat(const std::string& s, size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

// A sanitizer's shadow memory alone is above 100 MB: there, only the growth counts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kOverBytes = "redis protocol error: reply exceeds 67108864 bytes";
const std::string kOverElements = "redis protocol error: reply exceeds 1048576 elements";

TEST(RedisReplyBounds, OversizedRepliesAreProtocolErrorsThatAreNotRetried) {
  const std::string mib(size_t{1} << 20, 'x');
  struct Case {
    const char* name;
    std::string reply, filler, want;
    bool refusedUpFront;  // before the bytes arrive: memory stays flat
  } cases[] = {
      {"bulk of 2^62", "$4611686018427387904\r\n", std::string(64 << 10, 'x'), kOverBytes, true},
      {"bulk just over the bound", "$67108852\r\n", std::string(64 << 10, 'x'), kOverBytes, true},
      {"array of 2^31-1", "*2147483647\r\n", Repeat(":1\r\n", 16 << 10), kOverElements, true},
      {"nested counts add up", "*2\r\n*1048000\r\n*1000\r\n", Repeat(":1\r\n", 16 << 10), kOverElements, true},
      {"negative array length", "*-2\r\n", "", "redis protocol error: Multi-bulk length out of range", true},
      {"bulk bodies add up", "*100\r\n" + Repeat("$1048576\r\n" + mib + "\r\n", 64), "", kOverBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.reply, c.filler);
    ClientOptions o;
    o.conn.addr = peer.Addr();
    o.conn.readTimeout = 3s;
    o.maxRetries = 3;
    NodeClient client(o);
    ASSERT_TRUE(ResetPeak());
    const long before = StatusKb("VmRSS");
    const auto start = Clock::now();
    auto r = client.Do({"PING"}, Ctx::Background());
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().err.Text(), c.want);
    EXPECT_FALSE(r.error().network);
    EXPECT_LT(took, o.conn.readTimeout);
    EXPECT_EQ(peer.Connections(), 1) << "a protocol error is not retried";
    EXPECT_EQ(client.Stats().open, 0) << "the connection is dropped";
    if (c.refusedUpFront) {
      const long peak = StatusKb("VmHWM");
      EXPECT_LT(peak - before, 100 * 1024) << "peak " << peak << " kB, " << before << " kB before";
      if (!kSanitized) {
        EXPECT_LT(peak, 100 * 1024);
      }
    }
  }
}

TEST(RedisReplyBounds, AnEndlessReplyEndsAtTheReadTimeout) {
  // Bytes arrive faster than they are taken, so a read never has to wait.
  struct Case {
    const char* name;
    std::string head, filler;
    Clock::duration readTimeout, ctxTimeout;
    std::string want;  // "" = the read time-out of the connection
  } cases[] = {
      {"status line", "+", std::string(64 << 10, 'a'), 500ms, 0s, ""},
      {"integer line", ":", std::string(64 << 10, '1'), 500ms, 0s, ""},
      {"bulk length line", "$", std::string(64 << 10, '1'), 500ms, 0s, ""},
      {"error line, caller's deadline first", "-", std::string(64 << 10, 'e'), 10s, 400ms,
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.head, c.filler);
    ConnOptions o;
    o.addr = peer.Addr();
    o.readTimeout = c.readTimeout;
    auto conn = Conn::Dial(o, Ctx::Background());
    ASSERT_TRUE(conn.has_value()) << conn.error().err.Text();
    const Ctx ctx = c.ctxTimeout > 0s ? Ctx::WithTimeout(c.ctxTimeout) : Ctx::Background();
    const auto bound = c.ctxTimeout > 0s ? c.ctxTimeout : c.readTimeout;
    const auto start = Clock::now();
    auto r = (*conn)->Do({"PING"}, ctx);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    if (c.want.empty()) {
      EXPECT_EQ(r.error().err.Text(), "read tcp " + o.addr + ": i/o timeout");
      EXPECT_TRUE(r.error().network);
    } else {
      EXPECT_EQ(r.error().err.Text(), c.want);
    }
    EXPECT_TRUE((*conn)->Broken());
    EXPECT_GE(took, bound - 50ms);
    EXPECT_LT(took, bound + 1500ms);
  }
}

TEST(RedisReplyBounds, RepliesAreBuiltWholeAcrossAPipeline) {
  // Three replies in one segment: the second and third arrive while the first
  // is read, and belong to the replies after it.
  ScriptedPeer peer("*4\r\n$3\r\nfoo\r\n$-1\r\n*-1\r\n*3\r\n:42\r\n*0\r\n$0\r\n\r\n-ERR bad thing\r\n+OK\r\n");
  ConnOptions o;
  o.addr = peer.Addr();
  auto conn = Conn::Dial(o, Ctx::Background());
  ASSERT_TRUE(conn.has_value()) << conn.error().err.Text();
  const Args cmds[] = {{"A"}, {"B"}, {"C"}};
  auto r = (*conn)->RoundTrip(cmds, Ctx::Background());
  ASSERT_TRUE(r.has_value()) << r.error().err.Text();
  ASSERT_EQ(r->size(), 3u);
  const Reply& a = (*r)[0];
  ASSERT_EQ(a.type, Reply::Type::Array);
  ASSERT_EQ(a.elements.size(), 4u);
  EXPECT_TRUE(a.elements[0].IsText("foo"));
  EXPECT_EQ(a.elements[0].type, Reply::Type::String);
  EXPECT_TRUE(a.elements[1].IsNil());
  EXPECT_TRUE(a.elements[2].IsNil());
  ASSERT_EQ(a.elements[3].type, Reply::Type::Array);
  ASSERT_EQ(a.elements[3].elements.size(), 3u);
  EXPECT_EQ(a.elements[3].elements[0].integer, 42);
  EXPECT_EQ(a.elements[3].elements[1].type, Reply::Type::Array);
  EXPECT_TRUE(a.elements[3].elements[1].elements.empty());
  EXPECT_TRUE(a.elements[3].elements[2].IsText(""));
  EXPECT_EQ(FormatValue(a), "[foo <nil> <nil> [42 [] ]]");
  EXPECT_TRUE((*r)[1].IsError());
  EXPECT_EQ((*r)[1].str, "ERR bad thing");
  EXPECT_EQ((*r)[1].ErrorCode(), "ERR");
  EXPECT_EQ((*r)[2].type, Reply::Type::Status);
  EXPECT_TRUE((*r)[2].IsText("OK"));
  EXPECT_FALSE((*conn)->Broken());
}

// The largest CLUSTER SLOTS a cluster can send: every slot its own range, each
// served by a master and five replicas with IPv6 addresses, node ids and
// 255-character host names.
std::string LargestClusterSlots() {
  auto node = [](int shard, int member) {
    char ip[40];
    std::snprintf(ip, sizeof ip, "fd00:0000:0000:0000:0000:0000:%04x:%04x", shard, member);
    std::string id(40, 'a' + member);
    std::string host(255, 'h');
    return "*4\r\n$39\r\n" + std::string(ip) + "\r\n:6379\r\n$40\r\n" + id + "\r\n*2\r\n$8\r\nhostname\r\n$255\r\n" +
           host + "\r\n";
  };
  std::string out = "*" + std::to_string(kClusterSlots) + "\r\n";
  for (int slot = 0; slot < kClusterSlots; ++slot) {
    const int shard = slot % 7;  // alternating owners: no two neighbours share one
    out += "*8\r\n:" + std::to_string(slot) + "\r\n:" + std::to_string(slot) + "\r\n";
    for (int m = 0; m < 6; ++m) out += node(shard, m);
  }
  return out;
}

TEST(RedisReplyBounds, TheLargestClusterSlotsFitsTheBounds) {
  const std::string slots = LargestClusterSlots();
  ASSERT_GT(slots.size(), size_t{30} << 20);
  ScriptedPeer peer(slots);
  ClientOptions o;
  o.conn.readTimeout = 30s;  // a large reply under a sanitizer takes a while
  ClusterClient client({peer.Addr()}, o);
  for (uint16_t slot : {0, 1, 6, 7, 9999, 16383}) {
    auto m = client.MasterOf(slot, Ctx::Background());
    ASSERT_TRUE(m.has_value()) << m.error().err.Text();
    char want[64];
    std::snprintf(want, sizeof want, "[fd00:0000:0000:0000:0000:0000:%04x:0000]:6379", slot % 7);
    EXPECT_EQ(*m, want) << slot;
  }
  client.Close();
}

}  // namespace
}  // namespace ordanix::redis
