// The node reachability check against Python XML-RPC peers on some ports of a
// small loopback range and closed ports beside them: validity of the request,
// what counts as answering, the protocol choice, completion order and the bound,
// IPv6, texts that are no host, the thread count of a larger check, the bound of
// a probe whose reply never ends, and a check cut at its deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "rpcs/transport.h"
#include "services/nodecheck.h"
#include "support/listen_block.h"
#include "support/log_capture.h"
#include "support/python_peer.h"
#include "support/rpc_listeners.h"

namespace ordanix::services {
namespace {

// The RPC client machinery of this test program, started on first use.
const rpcs::Clients& Rpc() {
  static const auto* clients = [] {
    auto* c = new rpcs::Clients(1, 500);  // lives with the program: probes cut by a deadline end on it later
    if (auto st = c->Start(); !st) ADD_FAILURE() << st.error().Text();
    return c;
  }();
  return *clients;
}

using testsupport::PythonPeer;

constexpr const char* kInvalidV1 = R"({"code":-1,"message":"","activeList":[],"inactiveList":[]})";

void UseConfig(const std::string& rpcProtocol) {
  config::Config c;
  c.Cron.RpcProtocol = rpcProtocol;
  config::Publish(c);
  (void)Rpc();
}

bool CanBind(const char* host, int port) {
  const bool v6 = std::string_view(host).find(':') != std::string_view::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

// The first port of `n` consecutive ports where nothing listens, below the
// ephemeral range so that other tests' free ports do not land in it.
int FreeBlock(int n, bool alsoV6 = false) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000 - n);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = pick(rng);
    bool free = true;
    for (int p = base; p < base + n && free; ++p) {
      free = CanBind("127.0.0.1", p) && (!alsoV6 || CanBind("::1", p));
    }
    if (free) return base;
  }
  return 0;
}

// A node peer on a given port, answering "rpc.node_hello" as `reply` says.
std::unique_ptr<PythonPeer> StartPeer(int port, const std::string& reply, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  auto peer = std::make_unique<PythonPeer>(testsupport::SourcePath("tests/fixtures/rpc_peers/xmlrpc_peer.py"), args);
  std::string error;
  if (!peer->Start(error)) {
    ADD_FAILURE() << "peer on port " << port << ": " << error;
    return nullptr;
  }
  peer->WriteFile("behaviour.json", R"({"rpc.node_hello":)" + reply + "}");
  return peer;
}

std::vector<int64_t> ActivePorts(const CheckResult& r) {
  std::vector<int64_t> out;
  for (const auto& p : *r.Active) out.push_back(p.Port);
  return out;
}

std::vector<int64_t> InactivePorts(const CheckResult& r) {
  std::vector<int64_t> out;
  for (const auto& p : *r.Inactive) out.push_back(p.Port);
  return out;
}

std::vector<int64_t> Sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t p = from; p <= to; ++p) v.push_back(p);
  return v;
}

// Every port of [from, to] listed once, in one list or the other, with the ip text given.
void ExpectEachPortOnce(const CheckResult& r, int64_t from, int64_t to, const std::string& ip) {
  auto all = ActivePorts(r);
  const auto inactive = InactivePorts(r);
  all.insert(all.end(), inactive.begin(), inactive.end());
  EXPECT_EQ(Sorted(all), Range(from, to));
  for (const auto& p : *r.Active) EXPECT_EQ(p.IP, ip);
  for (const auto& p : *r.Inactive) EXPECT_EQ(p.IP, ip);
}

class NodeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    UseConfig("http");
    SetNodeCheckBound(kDefaultNodeCheckBound);
  }
  void TearDown() override { SetNodeCheckBound(kDefaultNodeCheckBound); }
};

using Opt = std::optional<std::string>;

TEST_F(NodeCheck, InvalidRequestsProbeNothing) {
  const int base = FreeBlock(2);
  ASSERT_GT(base, 0);
  auto peer = StartPeer(base, R"({"int":1})");
  ASSERT_TRUE(peer);
  const std::string p = std::to_string(base);
  const std::string next = std::to_string(base + 1);
  struct Case {
    const char* name;
    Opt start, end, ssl;
  } cases[] = {
      {"start missing", std::nullopt, next, "0"},
      {"end missing", p, std::nullopt, "0"},
      {"is_ssl missing", p, next, std::nullopt},
      {"start not a number", "x" + p, next, "0"},
      {"end with a blank", p, next + " ", "0"},
      {"start empty", "", next, "0"},
      {"is_ssl not a number", p, next, "yes"},
      {"is_ssl a fraction", p, next, "1.0"},
      {"start 0", "0", next, "0"},
      {"start negative", "-1", next, "0"},
      {"end below 2", "-5", "1", "0"},
      {"start equals end", p, p, "0"},
      {"start above end", next, p, "0"},
      {"start 65535", "65535", "65536", "0"},
      {"end 65536", p, "65536", "0"},
      {"start overflows", "99999999999999999999", next, "0"},
      {"sign alone", "+", next, "0"},
      {"two signs", "+-1", next, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = nodeCheckCommon(Rpc(), std::string("127.0.0.1"), c.start, c.end, c.ssl);
    EXPECT_EQ(json::Write(r), kInvalidV1);
  }
  EXPECT_EQ(peer->ReadFile("calls.jsonl"), "");
}

TEST_F(NodeCheck, BoundaryRangesAreProbedWhole) {
  struct Case {
    Opt start, end;
    int64_t from, to;
  } cases[] = {
      {"1", "2", 1, 2},
      {"65534", "65535", 65534, 65535},
      {"+7", "9", 7, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.start + ".." + *c.end);
    const auto r = nodeCheckCommon(Rpc(), std::string("127.0.0.1"), c.start, c.end, std::string("0"));
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Message, "");
    ExpectEachPortOnce(r, c.from, c.to, "127.0.0.1");
  }
}

TEST_F(NodeCheck, OnlyAGreetingOtherThanMinusOneCountsAsAnswering) {
  const int base = FreeBlock(8);
  ASSERT_GT(base, 0);
  // base and base+7 stay closed.
  const std::map<int, std::string> replies{
      {base + 1, R"({"int":1})"},
      {base + 2, R"({"int":0})"},
      {base + 3, R"({"int":-1})"},
      {base + 4, R"({"string":"1"})"},
      {base + 5, R"({"fault":[1,"no"]})"},
      {base + 6, R"({"status":500})"},
  };
  std::vector<std::unique_ptr<PythonPeer>> peers;
  for (const auto& [port, reply] : replies) {
    peers.push_back(StartPeer(port, reply));
    ASSERT_TRUE(peers.back());
  }
  const auto r = nodeCheckCommon(Rpc(), std::string("127.0.0.1"), std::to_string(base), std::to_string(base + 7),
                                 std::string("0"));
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(Sorted(ActivePorts(r)), (std::vector<int64_t>{base + 1, base + 2}));
  EXPECT_EQ(Sorted(InactivePorts(r)), (std::vector<int64_t>{base, base + 3, base + 4, base + 5, base + 6, base + 7}));
  ExpectEachPortOnce(r, base, base + 7, "127.0.0.1");
  for (const auto& peer : peers) {
    const auto calls = peer->ReadFile("calls.jsonl");
    EXPECT_NE(calls.find(R"("method": "rpc.node_hello", "params": [""])"), std::string::npos) << calls;
  }

  // Both lists are always written; version 2 carries them alone.
  const auto v1 = json::Write(r);
  EXPECT_TRUE(v1.starts_with(R"({"code":0,"message":"","activeList":[{"ip":"127.0.0.1","port":)")) << v1;
  CheckResult none;
  EXPECT_EQ(json::Write(ToV2(none)), R"({"activeList":[],"inactiveList":[]})");
  EXPECT_EQ(v1, R"({"code":0,"message":"",)" + json::Write(ToV2(r)).substr(1));
}

TEST_F(NodeCheck, IsSslChoosesTheProtocol) {
  testsupport::ScopedTempDir certDir("ordanix-nodecheck-cert");
  std::string cert, key, error;
  if (!testsupport::MakeSelfSignedCert(certDir.Path(), cert, key, error)) {
    if (testsupport::InCI()) FAIL() << error;
    GTEST_SKIP() << error;
  }
  const int base = FreeBlock(3);
  ASSERT_GT(base, 0);
  auto tlsPeer = StartPeer(base, R"({"int":1})", {"--cert", cert, "--key", key});
  auto plainPeer = StartPeer(base + 1, R"({"int":1})");
  ASSERT_TRUE(tlsPeer && plainPeer);
  struct Case {
    const char* isSsl;
    const char* rpcProtocol;
    int64_t answering;
  } cases[] = {
      {"0", "https", base + 1}, {"1", "http", base}, {"2", "https", base}, {"2", "http", base + 1},
      {"-7", "https", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("is_ssl ") + c.isSsl + ", rpc_protocol " + c.rpcProtocol);
    UseConfig(c.rpcProtocol);
    const auto r = nodeCheckCommon(Rpc(), std::string("127.0.0.1"), std::to_string(base), std::to_string(base + 2),
                                   std::string(c.isSsl));
    EXPECT_EQ(ActivePorts(r), std::vector<int64_t>{c.answering});
    ExpectEachPortOnce(r, base, base + 2, "127.0.0.1");
  }
}

TEST_F(NodeCheck, ListsFollowCompletionOrderAndTheBound) {
  const int base = FreeBlock(2);
  ASSERT_GT(base, 0);
  auto slow = StartPeer(base, R"({"int":1,"delay":1.5})");
  auto quick = StartPeer(base + 1, R"({"int":1})");
  ASSERT_TRUE(slow && quick);
  const auto check = [&] {
    return nodeCheckCommon(Rpc(), std::string("127.0.0.1"), std::to_string(base), std::to_string(base + 1),
                           std::string("0"));
  };
  // Both at once: the quick one finishes first.
  EXPECT_EQ(ActivePorts(check()), (std::vector<int64_t>{base + 1, base}));
  // One at a time: the quick probe starts only after the slow one ended.
  SetNodeCheckBound(1);
  EXPECT_EQ(ActivePorts(check()), (std::vector<int64_t>{base, base + 1}));
  // A bound below 1 falls back to the default.
  SetNodeCheckBound(0);
  EXPECT_EQ(NodeCheckBound(), kDefaultNodeCheckBound);
  SetNodeCheckBound(-3);
  EXPECT_EQ(NodeCheckBound(), kDefaultNodeCheckBound);
  EXPECT_EQ(ActivePorts(check()), (std::vector<int64_t>{base + 1, base}));
}

TEST_F(NodeCheck, Ipv6LiteralGoesInBrackets) {
  if (!CanBind("::1", 0)) GTEST_SKIP() << "no IPv6 loopback";
  const int base = FreeBlock(2, true);
  ASSERT_GT(base, 0);
  auto peer = StartPeer(base, R"({"int":3})", {"--host", "::1"});
  ASSERT_TRUE(peer);
  for (const std::string ip : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
    SCOPED_TRACE(ip);
    const auto r = nodeCheckCommon(Rpc(), ip, std::to_string(base), std::to_string(base + 1), std::string("0"));
    EXPECT_EQ(ActivePorts(r), std::vector<int64_t>{base});
    ExpectEachPortOnce(r, base, base + 1, ip);
  }
}

TEST_F(NodeCheck, TextsThatAreNoHostNeverLeaveTheProcess) {
  const int base = FreeBlock(3);
  ASSERT_GT(base, 0);
  // The peer listens on base; the range asked for is base+1..base+2, closed. Each
  // text below, pasted into "http://%s:%d/RPC2", would send the call to the peer.
  auto peer = StartPeer(base, R"({"int":1})");
  ASSERT_TRUE(peer);
  const std::string at = "127.0.0.1:" + std::to_string(base);
  const std::string texts[] = {
      at + "/RPC2#",   at + "/RPC2?x=",  at + "/RPC2 ", "x@" + at + "/RPC2#", at,
      "127.0.0.1/",    "127.0.0.1 ",     "127.0.0.1\r\nHost: x", "",        "127.0.0.1%2f",
      "[::1]:" + std::to_string(base) + "/RPC2#",
  };
  for (const auto& ip : texts) {
    SCOPED_TRACE(ip);
    const auto r = nodeCheckCommon(Rpc(), ip, std::to_string(base + 1), std::to_string(base + 2), std::string("0"));
    EXPECT_EQ(r.Code, 0);
    EXPECT_TRUE(r.Active->empty());
    ExpectEachPortOnce(r, base + 1, base + 2, ip);
  }
  EXPECT_EQ(peer->ReadFile("connections.log"), "");
  EXPECT_EQ(peer->ReadFile("calls.jsonl"), "");
}

TEST_F(NodeCheck, ControlBytesInTheIpProbeNothing) {
  const int base = FreeBlock(2);
  ASSERT_GT(base, 0);
  auto peer = StartPeer(base, R"({"int":1})");
  ASSERT_TRUE(peer);
  // "ip=127.0.0.1%00" decodes to the first text: as a C string it would be the
  // peer's address.
  for (const std::string& ip : {std::string("127.0.0.1\0", 10), std::string("127.0.0.1\0.x", 12),
                               std::string("127.0.0.1\t"), std::string("127.0.0.1\x7f")}) {
    SCOPED_TRACE(ip);
    const auto r = nodeCheckCommon(Rpc(), ip, std::to_string(base), std::to_string(base + 1), std::string("0"));
    EXPECT_EQ(r.Code, 0);
    EXPECT_TRUE(r.Active->empty());
    ExpectEachPortOnce(r, base, base + 1, ip);
  }
  EXPECT_EQ(peer->ReadFile("connections.log"), "");
  EXPECT_EQ(peer->ReadFile("calls.jsonl"), "");
}

TEST_F(NodeCheck, ADeadlineCutsTheCheckAndListsTheRestInactive) {
  // base answers at once; the five ports after it take the request and never
  // answer, so their probes would wait 5 s for a header.
  testsupport::NeverAnsweringPorts silent(5);
  ASSERT_GT(silent.First(), 0);
  const int base = silent.First() - 1;
  if (!CanBind("127.0.0.1", base)) GTEST_SKIP() << "port " << base << " is taken";
  auto peer = StartPeer(base, R"({"int":1})");
  ASSERT_TRUE(peer);
  testsupport::LogCapture log;
  DescriptorBudget budget(64);
  const auto began = Clock::now();
  const auto r = nodeCheckCommon(Rpc(), Ctx::WithTimeout(std::chrono::seconds(2)), budget, std::string("127.0.0.1"),
                                 std::to_string(base), std::to_string(silent.Last()), std::string("0"));
  const auto took = Clock::now() - began;
  // Probing stops a tenth of the 2 s before the deadline; a busy machine may
  // wake the request late, but not by the 3 s more that the probes would take.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(ActivePorts(r), std::vector<int64_t>{base});
  EXPECT_EQ(InactivePorts(r), Range(base + 1, silent.Last()));  // the cut ones in ascending order
  ExpectEachPortOnce(r, base, silent.Last(), "127.0.0.1");
  const auto cut = log.WithMsg("[nodeCheck] ports not probed in time are listed as inactive");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["cut"], 5);
  EXPECT_EQ(cut[0]["ip"], "127.0.0.1");
  EXPECT_EQ(cut[0]["port_start"], base);
  EXPECT_EQ(cut[0]["port_end"], silent.Last());
  EXPECT_EQ(cut[0]["level"], "warn");
  // The probes cut still end by their own bounds and give their descriptors back.
  EXPECT_EQ(budget.InUse(), 5u);
  for (int i = 0; i < 300 && budget.InUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(budget.InUse(), 0u);

  // A check that ends in time is not logged as cut.
  const auto whole = nodeCheckCommon(Rpc(), Ctx::WithTimeout(std::chrono::seconds(20)), budget, std::string("127.0.0.1"),
                                     std::to_string(base), std::to_string(base + 1), std::string("0"));
  EXPECT_EQ(ActivePorts(whole), std::vector<int64_t>{base});
  EXPECT_EQ(log.WithMsg("[nodeCheck] ports not probed in time are listed as inactive").size(), 1u);
  EXPECT_EQ(budget.InUse(), 0u);
}

size_t TaskCount() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(NodeCheck, ALargeRangeStartsNoThreads) {
  constexpr int kPorts = 3000;
  const int base = FreeBlock(3);
  ASSERT_GT(base, 0);
  auto peer = StartPeer(base + 1, R"({"int":1})");
  ASSERT_TRUE(peer);
  (void)Rpc();  // the loops exist before counting
  std::atomic<bool> running{true};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (running.load()) {
      const size_t n = TaskCount();
      size_t seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (most.load() == 0) std::this_thread::yield();
  const size_t before = TaskCount();  // this thread, the sampler, the loops
  const auto r = nodeCheckCommon(Rpc(), std::string("127.0.0.1"), std::to_string(base), std::to_string(base + kPorts - 1),
                                 std::string("0"));
  running = false;
  sampler.join();
  EXPECT_LE(most.load(), before);
  EXPECT_EQ(r.Active->size() + r.Inactive->size(), static_cast<size_t>(kPorts));
  const auto active = ActivePorts(r);
  EXPECT_NE(std::find(active.begin(), active.end(), base + 1), active.end());
}

// Answers the headers of a reply and a first piece of its body, then holds the
// connection without another byte.
class StalledBody {
 public:
  StalledBody() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)read(c, buf, sizeof buf);  // the request; its content does not matter here
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4000\r\n\r\n<?xml version=\"1.0\"?>";
      (void)write(c, head.data(), head.size());  // a failed write only ends the probe sooner
      held_ = c;
    });
  }
  ~StalledBody() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (held_ >= 0) close(held_);
    if (fd_ >= 0) close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int held_ = -1;
  std::thread thread_;
};

TEST_F(NodeCheck, AProbeWhoseReplyNeverEndsIsBounded) {
  StalledBody stalled;
  ASSERT_GT(stalled.Port(), 0);
  const auto began = std::chrono::steady_clock::now();
  const auto r = nodeCheckCommon(Rpc(), std::string("127.0.0.1"), std::to_string(stalled.Port() - 1),
                                 std::to_string(stalled.Port()), std::string("0"));
  const auto took = std::chrono::steady_clock::now() - began;
  ExpectEachPortOnce(r, stalled.Port() - 1, stalled.Port(), "127.0.0.1");
  const auto inactive = InactivePorts(r);
  EXPECT_NE(std::find(inactive.begin(), inactive.end(), stalled.Port()), inactive.end());
  // The bound with a 1 s dial is 16 s; the reply alone would never end.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_GE(took, rpcs::kResponseHeaderTimeout);
}

}  // namespace
}  // namespace ordanix::services
