// The node check under load and against a filtered host: the process-wide probe
// budget, checks cut at their deadline, and the API beside them.
//
// The program runs in a network namespace of its own (made before the first
// test, loopback up), where 192.0.2.0/24 is routed into the loopback device and
// nothing owns it: a SYN sent there goes nowhere, as to a host that drops them.
// Its descriptor limit is lowered to 2048 first, so the probe budget is 1024.
#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "rpcs/transport.h"
#include "runtime/fd_budget.h"
#include "services/nodecheck.h"
#include "services/serve.h"
#include "support/gzip.h"
#include "support/http_client.h"
#include "support/listen_block.h"
#include "support/log_capture.h"
#include "support/python_peer.h"
#include "support/runtime_counts.h"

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

using namespace std::chrono_literals;
using nlohmann::json;

constexpr rlim_t kDescriptorLimit = 2048;
constexpr const char* kDroppingHost = "192.0.2.1";  // routed into lo, owned by nobody
constexpr const char* kCutMsg = "[nodeCheck] ports not probed in time are listed as inactive";

std::string gNoNamespace;  // why the namespace could not be made; "" when it was

class Setting : public ::testing::Environment {
 public:
  void SetUp() override {
    // Before any thread: a thread keeps the namespace it was made in.
    if (::unshare(CLONE_NEWNET) != 0) {
      gNoNamespace = "cannot make a network namespace (needs root)";
    } else if (std::system("/usr/sbin/ip link set lo up && /usr/sbin/ip route add 192.0.2.0/24 dev lo") != 0) {
      gNoNamespace = "cannot set up the namespace's routes with /usr/sbin/ip";
    }
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = std::min(lim.rlim_max, kDescriptorLimit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
};

const auto* const gSetting = ::testing::AddGlobalTestEnvironment(new Setting);

#define REQUIRE_NAMESPACE()                                 \
  do {                                                      \
    if (!gNoNamespace.empty()) {                            \
      if (testsupport::InCI()) FAIL() << gNoNamespace;      \
      GTEST_SKIP() << gNoNamespace;                         \
    }                                                       \
  } while (0)

// Open descriptors; the whole limit when not even /proc/self/fd can be opened.
int OpenDescriptors() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? static_cast<int>(kDescriptorLimit) : n;
}

// The most descriptors open while it runs, sampled every few milliseconds.
class FdPeak {
 public:
  FdPeak() : thread_([this] {
      while (!stop_.load()) {
        most_.store(std::max(most_.load(), OpenDescriptors()));
        std::this_thread::sleep_for(5ms);
      }
    }) {}
  ~FdPeak() { Stop(); }
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

class NodeCheckLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config c;
    c.Service.LongWriteTimeout = 3;  // the API's write time-out
    config::Publish(c);
    (void)Rpc();
    (void)Rpc();  // their descriptors are in every baseline
    SetNodeCheckBound(kDefaultNodeCheckBound);
    ASSERT_EQ(ProbeBudget().Capacity(), ProbeShare(kDescriptorLimit));
  }
  // Probes cut by a deadline end by their own bounds; the next test starts without them.
  void TearDown() override {
    EXPECT_TRUE(testing::Eventually([] { return ProbeBudget().InUse() == 0; }, 30s));
  }
};

std::vector<int64_t> SortedInactive(const CheckResult& r) {
  std::vector<int64_t> ports;
  for (const auto& p : *r.Inactive) ports.push_back(p.Port);
  std::sort(ports.begin(), ports.end());
  return ports;
}

bool EachPortOnce(const CheckResult& r, int64_t from, int64_t to) {
  const auto ports = SortedInactive(r);
  if (!r.Active->empty() || ports.size() != static_cast<size_t>(to - from + 1)) return false;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (ports[i] != from + static_cast<int64_t>(i)) return false;
  }
  return true;
}

TEST_F(NodeCheckLimits, AFullRangeOfADroppingHostAnswersByItsDeadline) {
  REQUIRE_NAMESPACE();
  testsupport::LogCapture log;
  const auto began = Clock::now();
  const auto r = nodeCheckCommon(Rpc(), Ctx::WithTimeout(4s), std::string(kDroppingHost), std::string("1"),
                                 std::string("65535"), std::string("0"));
  const auto took = Clock::now() - began;
  // All 65535 probes would take 131 s at 500 at once and 1 s each.
  EXPECT_LT(took, 6s);
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(EachPortOnce(r, 1, 65535));
  const auto cut = log.WithMsg(kCutMsg);
  ASSERT_EQ(cut.size(), 1u);
  const int64_t cutCount = cut[0]["cut"];
  EXPECT_EQ(cut[0]["ip"], kDroppingHost);
  EXPECT_EQ(cut[0]["port_start"], 1);
  EXPECT_EQ(cut[0]["port_end"], 65535);
  // Each probe that was listed waited out its 1 s dial: at most 500 at once in
  // under 4 s. Probes that failed at once would have listed thousands more.
  EXPECT_GE(cutCount, 65535 - 4 * 500);
  EXPECT_LT(cutCount, 65535);
}

TEST_F(NodeCheckLimits, ChecksAtOnceStayInTheBudgetAndEachProbeWaitsItsDial) {
  REQUIRE_NAMESPACE();
  constexpr int kChecks = 6;  // 3000 probes would be under way at once without the budget
  testsupport::LogCapture log;
  const int baseline = OpenDescriptors();
  FdPeak peak;
  std::vector<std::future<CheckResult>> checks;
  const auto began = Clock::now();
  for (int i = 0; i < kChecks; ++i) {
    checks.push_back(std::async(std::launch::async, [] {
      return nodeCheckCommon(Rpc(), Ctx::WithTimeout(3s), std::string(kDroppingHost), std::string("1"),
                             std::string("65535"), std::string("0"));
    }));
  }
  for (auto& c : checks) {
    const auto r = c.get();
    EXPECT_TRUE(EachPortOnce(r, 1, 65535));
  }
  EXPECT_LT(Clock::now() - began, 5s);
  const int most = peak.Stop();
  const int budget = static_cast<int>(ProbeBudget().Capacity());
  EXPECT_LE(most, baseline + budget + 128) << "baseline " << baseline;
  int64_t listedInTime = 0;
  for (const auto& e : log.WithMsg(kCutMsg)) listedInTime += 65535 - e["cut"].get<int64_t>();
  EXPECT_EQ(log.WithMsg(kCutMsg).size(), static_cast<size_t>(kChecks));
  // The budget's probes, 1 s each, in under 3 s: no probe failed at once (on a
  // socket refused for want of descriptors, say).
  EXPECT_LE(listedInTime, 4 * budget);
  EXPECT_LE(ProbeBudget().Peak(), ProbeBudget().Capacity());
}

// The v2 answer's data, null when the answer is no success envelope.
json NodeHelloData(int apiPort, const std::string& query, std::chrono::milliseconds timeout) {
  auto reply = testing::Http(apiPort, testing::HttpCall("GET", "/v2/nodeHello?" + query).Timeout(timeout));
  if (!reply || reply->status != 200) return nullptr;
  const auto body = json::parse(testing::Gunzip(reply->body).value_or(""), nullptr, false);
  if (!body.is_object() || body.value("code", -1) != 0) return nullptr;
  return body["data"];
}

class ApiBesideChecks : public NodeCheckLimits {
 protected:
  void SetUp() override {
    NodeCheckLimits::SetUp();
    auto o = ApiServerOptions();
    o.host = "127.0.0.1";
    o.port = 0;
    server_ = std::make_unique<ApiServer>(o);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    server_.reset();
    NodeCheckLimits::TearDown();
  }
  std::unique_ptr<ApiServer> server_;
};

TEST_F(ApiBesideChecks, FortyFiveChecksOfPortsThatNeverAnswer) {
  constexpr int kChecks = 45;
  constexpr int kPorts = 40;  // 1800 probes, each held 5 s for a header that never comes
  testsupport::NeverAnsweringPorts silent(kPorts, 128);
  ASSERT_GT(silent.First(), 0);
  const int port = server_->Port();
  const std::string query = "ip=127.0.0.1&port_start=" + std::to_string(silent.First()) +
                            "&port_end=" + std::to_string(silent.Last()) + "&is_ssl=0";
  const int baseline = OpenDescriptors();
  FdPeak peak;

  // Quick routes and a route on the workers, asked all along.
  std::atomic<bool> checking{true};
  std::atomic<int> answered{0}, unanswered{0};
  std::thread beside([&] {
    while (checking.load()) {
      for (const char* target : {"/v2/uptime", "/v2/nodeHello?ip=x"}) {
        auto r = testing::Http(port, testing::HttpCall("GET", target).Timeout(2s));
        (r && r->status == 200 ? answered : unanswered)++;
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  std::vector<std::future<std::pair<json, Clock::duration>>> checks;
  for (int i = 0; i < kChecks; ++i) {
    checks.push_back(std::async(std::launch::async, [&] {
      const auto began = Clock::now();
      json data = NodeHelloData(port, query, 20s);
      return std::make_pair(std::move(data), Clock::now() - began);
    }));
  }
  for (auto& c : checks) {
    const auto [data, took] = c.get();
    EXPECT_TRUE(data.is_object()) << "no answer";  // the threads are joined below either way
    if (!data.is_object()) continue;
    EXPECT_TRUE(data["activeList"].empty());
    EXPECT_EQ(data["inactiveList"].size(), static_cast<size_t>(kPorts));
    // The write time-out is 3 s; the answer is written a little before it.
    EXPECT_LT(took, 4500ms);
  }
  checking = false;
  beside.join();
  const int most = peak.Stop();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(unanswered.load(), 0);
  // Probes within the budget; beside them the HTTP connections of both ends.
  const int budget = static_cast<int>(ProbeBudget().Capacity());
  EXPECT_LE(most, baseline + budget + 2 * (kChecks + 2) + 128) << "baseline " << baseline;
}

TEST_F(ApiBesideChecks, ANulByteInTheIpQueryProbesNothing) {
  const int portBase = [] {
    testsupport::NeverAnsweringPorts probe(2);  // two free ports in a row, then let go
    return probe.First();
  }();
  ASSERT_GT(portBase, 0);
  testsupport::PythonPeer peer(testsupport::SourcePath("tests/fixtures/rpc_peers/xmlrpc_peer.py"),
                               {"--port", std::to_string(portBase)});
  std::string why;
  ASSERT_TRUE(peer.Start(why)) << why;
  peer.WriteFile("behaviour.json", R"({"rpc.node_hello":{"int":1}})");
  const std::string range = "&port_start=" + std::to_string(portBase) + "&port_end=" + std::to_string(portBase + 1) +
                            "&is_ssl=0";
  const json plain = NodeHelloData(server_->Port(), "ip=127.0.0.1" + range, 20s);
  ASSERT_TRUE(plain.is_object());
  ASSERT_EQ(plain["activeList"].size(), 1u);
  const json nul = NodeHelloData(server_->Port(), "ip=127.0.0.1%00" + range, 20s);
  ASSERT_TRUE(nul.is_object());
  EXPECT_TRUE(nul["activeList"].empty());
  ASSERT_EQ(nul["inactiveList"].size(), 2u);
  EXPECT_EQ(nul["inactiveList"][0]["ip"], std::string("127.0.0.1\0", 10));
  // Only the first check reached the peer.
  const std::string calls = peer.ReadFile("calls.jsonl");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
}

}  // namespace
}  // namespace ordanix::services
