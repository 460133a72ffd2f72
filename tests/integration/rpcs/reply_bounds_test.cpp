// Replies bounded by what their method can return, and all replies in flight
// bounded together, against a peer that answers every call with a large array of
// integers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "peer_fixture.h"
#include "rpcs/rpc_client.h"
#include "rpcs/schedule_server.h"
#include "rpcs/transport.h"
#include "support/python_peer.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORDANIX_UNDER_ASAN 1
#endif

namespace ordanix::rpcs::testing {
namespace {

using namespace std::chrono_literals;

long long residentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

std::unique_ptr<testsupport::PythonPeer> LargePeer(size_t bytes, double hold) {
  auto p = std::make_unique<testsupport::PythonPeer>(
      testsupport::SourcePath("tests/fixtures/rpc_peers/large_reply_peer.py"),
      std::vector<std::string>{"--xml-bytes", std::to_string(bytes), "--hold", std::to_string(hold)});
  std::string why;
  if (!p->Start(why, 30s)) {
    ADD_FAILURE() << why;
    return nullptr;
  }
  return p;
}

TEST(ReplyBounds, EachMethodTakesWhatItCanReturn) {
  UseConfig("http");
  auto peer = LargePeer(4u << 20, 0);
  ASSERT_TRUE(peer);
  const int port = peer->Port();
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string errorPart;
  } cases[] = {
      {"node.ping", [&]() -> Status { auto r = NodePing(Rpc(), "http", "127.0.0.1", port, ""); if (!r) return std::unexpected(r.error()); return {}; },
       "reply larger than 65536 bytes"},
      {"rpc.node_hello", [&]() -> Status { auto r = NodeHello(Rpc(), "http", "127.0.0.1", port, "", true); if (!r) return std::unexpected(r.error()); return {}; },
       "reply larger than 65536 bytes"},
      {"IA.RPC_NODE_STATUS for one uuid", [&]() -> Status { auto r = ActiveNodeState(Rpc(), "127.0.0.1", port, "cc", {"n-1"}); if (!r) return std::unexpected(r.error()); return {}; },
       "reply larger than 81920 bytes"},
      // 16 MiB may come, but an array of 4 MiB of integers costs more to hold than its bound.
      {"schedule.backup_rule_info", [&]() -> Status { auto r = RuleInfo(Rpc(), "http", "127.0.0.1", port, RuleInfoReq{}); if (!r) return std::unexpected(r.error()); return {}; },
       "reply would take more than"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Text().find(c.errorPart), std::string::npos) << c.name << ": " << st.error().Text();
  }
  EXPECT_EQ(Rpc().RepliesInFlightBytes(), 0u);
}

TEST(ReplyBounds, RepliesInFlightAreBoundedTogether) {
  UseConfig("http");
  // Five replies of 60 MiB held back by their last KiB: together past the bound.
  auto peer = LargePeer(60u << 20, 3);
  ASSERT_TRUE(peer);
  const std::string url = "http://127.0.0.1:" + std::to_string(peer->Port()) + "/RPC2";
  constexpr int kCalls = 5;
  [[maybe_unused]] const long long before = residentKb();
  std::mutex mu;  // guards the three below
  std::condition_variable ended;
  std::vector<std::string> failures;
  int ok = 0;
  for (int i = 0; i < kCalls; ++i) {
    Rpc().Short().PostAsync(url, "<methodCall/>", [&](Result<std::string> r) {
      std::lock_guard lock(mu);
      if (r) {
        ++ok;
      } else {
        failures.push_back(r.error().Text());
      }
      ended.notify_one();
    }, kMaxReplyBytes);
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(ended.wait_for(lock, 60s, [&] { return ok + static_cast<int>(failures.size()) == kCalls; }));
  // All five are held at once: at most four fit beside each other. Several may
  // fail together before the first failure gives its share back.
  EXPECT_GE(failures.size(), 1u);
  EXPECT_LE(ok, 4);
#if !defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer every loop is slowed so much that all five can meet
  // the bound before the first refusal has given its share back.
  EXPECT_GE(ok, 1);
#endif
  for (const auto& f : failures) {
    EXPECT_NE(f.find("replies in flight would pass 268435456 bytes"), std::string::npos) << f;
  }
  lock.unlock();
  // Each call gives its share back once its callback has run.
  for (int i = 0; i < 100 && Rpc().RepliesInFlightBytes() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Rpc().RepliesInFlightBytes(), 0u);
#ifndef ORDANIX_UNDER_ASAN  // its quarantine keeps freed blocks resident
  // Nor does the refused reply's room stay with its kept transfer.
  EXPECT_LT(residentKb(), before + (32 << 10));
#endif
}

}  // namespace
}  // namespace ordanix::rpcs::testing
