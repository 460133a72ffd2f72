// Bounds of the transports against real loopback listeners: connect time-outs
// (a full accept backlog drops SYNs; a closed port refuses at once), a stalled
// TLS handshake, a peer that never sends headers or never ends them, one that
// never takes the request, and a slow body that must not be cut off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <tuple>
#include <string_view>

#include "config/config.h"
#include "peer_fixture.h"
#include "rpcs/rpc_client.h"
#include "rpcs/schedule_server.h"
#include "rpcs/transport.h"
#include "support/python_peer.h"
#include "support/rpc_listeners.h"

namespace ordanix::rpcs::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSlack{100};

template <class F>
milliseconds Time(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

#define EXPECT_ENDS_WITHIN(elapsed, bound)                 \
  do {                                                     \
    EXPECT_GE((elapsed).count(), (bound).count());         \
    EXPECT_LE((elapsed).count(), ((bound) + kSlack).count()); \
  } while (0)

TEST(ConnectTimeout, ShortTransportGivesUpAfterThreeSeconds) {
  UseConfig("http");
  testsupport::FullBacklogListener full;
  ASSERT_TRUE(full.ok());
  Result<PingRes> r;
  const auto took = Time([&] { r = NodePing(Rpc(), "http", "127.0.0.1", full.Port(), ""); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("connect timeout"), std::string::npos) << r.error().Text();
  EXPECT_ENDS_WITHIN(took, milliseconds(3000));
  Result<int64_t> h;
  const auto hello = Time([&] { h = NodeHello(Rpc(), "https", "127.0.0.1", full.Port(), "", false); });
  ASSERT_FALSE(h);
  EXPECT_ENDS_WITHIN(hello, milliseconds(3000));
}

TEST(ConnectTimeout, ConfiguredTransportKeepsTheBoundItWasMadeWith) {
  UseConfig("http", 2);
  config::Config reloaded;
  reloaded.Service.DialerTimeout = 5;
  config::Publish(reloaded);  // a reload without a restart
  testsupport::FullBacklogListener full;
  ASSERT_TRUE(full.ok());
  Result<int64_t> r;
  const auto took = Time([&] { r = NodeHello(Rpc(), "http", "127.0.0.1", full.Port(), "", true); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("connect timeout after 2000 ms"), std::string::npos) << r.error().Text();
  EXPECT_ENDS_WITHIN(took, milliseconds(2000));
}

TEST(ConnectTimeout, ScheduleServerTransportWaitsTwentySeconds) {
  testsupport::FullBacklogListener full;
  ASSERT_TRUE(full.ok());
  Result<PublicKeyResp> r;
  const auto took = Time([&] { r = PublicKey(Rpc(), "https", "127.0.0.1", full.Port(), "cc"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("connect timeout"), std::string::npos) << r.error().Text();
  EXPECT_ENDS_WITHIN(took, milliseconds(20000));
}

TEST(ConnectTimeout, ClosedPortIsRefusedAtOnce) {
  UseConfig("http");
  const int port = testsupport::ClosedLoopbackPort();
  ASSERT_GT(port, 0);
  Result<PingRes> r;
  const auto took = Time([&] { r = NodePing(Rpc(), "http", "127.0.0.1", port, ""); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Connection refused"), std::string::npos) << r.error().Text();
  EXPECT_LT(took.count(), 100);
}

TEST(TlsHandshake, StalledHandshakeEndsAfterTwoSeconds) {
  UseConfig("http", 1);
  testsupport::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  for (bool configured : {false, true}) {
    for (bool async : {false, true}) {
      Result<int64_t> r;
      const auto took = Time([&] {
        if (!async) {
          r = NodeHello(Rpc(), "https", "127.0.0.1", silent.Port(), "", configured);
          return;
        }
        std::promise<Result<int64_t>> done;
        NodeHelloAsync(Rpc(), "https", "127.0.0.1", silent.Port(), "", configured,
                       [&done](Result<int64_t> reply) { done.set_value(std::move(reply)); });
        r = done.get_future().get();
      });
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("TLS handshake timeout"), std::string::npos) << r.error().Text();
      EXPECT_ENDS_WITHIN(took, milliseconds(2000));
    }
  }
  EXPECT_EQ(silent.Accepted(), 4);
}

class HeaderWait : public ::testing::TestWithParam<std::string> {};

TEST_P(HeaderWait, PeerThatSendsNoHeadersIsLeftAfterFiveSeconds) {
  UseConfig(GetParam());
  Peer* peer = PeerFor(GetParam());
  ORDANIX_REQUIRE_PEER(peer);
  peer->Behave(R"({"*":{"hang":true}})");
  Result<PingRes> r;
  const auto took = Time([&] { r = NodePing(Rpc(), GetParam(), "127.0.0.1", peer->Port(), ""); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timeout awaiting response headers"), std::string::npos) << r.error().Text();
  EXPECT_ENDS_WITHIN(took, milliseconds(5000));

  // A body that takes longer than the header wait is not cut off.
  peer->Behave(R"({"*":{"delay":6,"string":"{\"code\":4}"}})");
  Result<PingRes> slow;
  (void)Time([&] { slow = NodePing(Rpc(), GetParam(), "127.0.0.1", peer->Port(), ""); });
  ASSERT_FALSE(slow);  // six seconds before the headers: still the header bound

  peer->Behave(R"({"*":{"delay":3,"string":"{\"code\":4}"}})");
  auto late = NodePing(Rpc(), GetParam(), "127.0.0.1", peer->Port(), "");
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_EQ(late->Code, 4);
}

INSTANTIATE_TEST_SUITE_P(Protocols, HeaderWait, ::testing::Values("http", "https"));

}  // namespace
}  // namespace ordanix::rpcs::testing

namespace ordanix::rpcs::testing {
namespace {

// A dial that takes longer than the handshake bound must not eat into the
// handshake's own two seconds.
TEST(TlsHandshake, SlowDialStillLeavesTheHandshakeItsOwnBound) {
  if (access("/usr/bin/openssl", X_OK) != 0 && !testsupport::InCI()) GTEST_SKIP() << "openssl missing";
  UseConfig("http", 6);
  testsupport::ScopedTempDir dir("ordanix-cert");
  ASSERT_FALSE(dir.Path().empty());
  std::string cert, key, error;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.Path(), cert, key, error)) << error;
  testsupport::PythonPeer peer(testsupport::SourcePath("tests/fixtures/rpc_peers/xmlrpc_peer.py"),
                               {"--cert", cert, "--key", key, "--stall-accept", "2.5"});
  ASSERT_TRUE(peer.Start(error)) << error;
  dir.Remove();  // loaded by the peer at start
  peer.WriteFile("behaviour.json", R"({"*":{"int":11}})");
  Result<int64_t> r;
  const auto took = Time([&] { r = NodeHello(Rpc(), "https", "127.0.0.1", peer.Port(), "", true); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 11);
  EXPECT_GT(took.count(), 2000);  // the dial itself was slow
}

// Peers that answer part of the way and then stall, or never take the request.
// The upper bounds leave room for a loaded machine and still tell the bound from
// the next header line (at 8 s) or the peer's own patience (an hour).
constexpr milliseconds kLooseSlack{1500};

struct SlowCase {
  const char* name;
  const char* mode;
  const char* protocol;
  size_t bodyBytes;
  const char* expect;
  milliseconds bound;
};

// Each case runs as a blocking call (the caller's own loop) and as an
// asynchronous one (the loop threads): both keep every bound.
class SlowPeerBound : public ::testing::TestWithParam<std::tuple<SlowCase, bool>> {};

TEST_P(SlowPeerBound, CallEndsAtItsBound) {
  const SlowCase& c = std::get<0>(GetParam());
  const bool async = std::get<1>(GetParam());
  if (access(testsupport::PythonInterpreter(), X_OK) != 0 && !testsupport::InCI()) GTEST_SKIP() << "python3 missing";
  std::vector<std::string> args{"--mode", c.mode};
  std::optional<testsupport::ScopedTempDir> certDir;
  std::string error;
  if (std::string_view(c.protocol) == "https") {
    if (access("/usr/bin/openssl", X_OK) != 0 && !testsupport::InCI()) GTEST_SKIP() << "openssl missing";
    certDir.emplace("ordanix-cert");
    std::string cert, key;
    ASSERT_TRUE(testsupport::MakeSelfSignedCert(certDir->Path(), cert, key, error)) << error;
    args.insert(args.end(), {"--cert", cert, "--key", key});
  }
  testsupport::PythonPeer peer(testsupport::SourcePath("tests/fixtures/rpc_peers/slow_peer.py"), args);
  ASSERT_TRUE(peer.Start(error)) << error;
  if (certDir) certDir->Remove();

  const Transport transport(TransportOptions{kShortDialTimeout, true, 4}, &Rpc().Loops());
  const std::string url = std::string(c.protocol) + "://127.0.0.1:" + std::to_string(peer.Port()) + "/RPC2";
  const std::string body(c.bodyBytes, 'x');
  Result<std::string> r;
  const auto took = Time([&] {
    if (!async) {
      r = transport.Post(url, body);
      return;
    }
    std::promise<Result<std::string>> done;
    transport.PostAsync(url, body, [&done](Result<std::string> reply) { done.set_value(std::move(reply)); });
    r = done.get_future().get();
  });
  if (c.expect == nullptr) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_NE(r->find("<int>7</int>"), std::string::npos) << *r;
    EXPECT_GT(took, kResponseHeaderTimeout);  // the body took longer than the header wait
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(c.expect), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Kind(), ErrorKind::kTimeout);
  EXPECT_GE(took.count(), c.bound.count());
  EXPECT_LE(took.count(), (c.bound + kLooseSlack).count());
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SlowPeerBound,
    ::testing::Combine(::testing::Values(
        SlowCase{"StatusLineThenStall", "status-stall", "http", 200, "timeout awaiting response headers after 5000 ms",
                 kResponseHeaderTimeout},
        SlowCase{"StatusLineThenStallTls", "status-stall", "https", 200,
                 "timeout awaiting response headers after 5000 ms", kResponseHeaderTimeout},
        SlowCase{"HeaderLineEveryFourSeconds", "header-trickle", "http", 200,
                 "timeout awaiting response headers after 5000 ms", kResponseHeaderTimeout},
        SlowCase{"HeaderLineEveryFourSecondsTls", "header-trickle", "https", 200,
                 "timeout awaiting response headers after 5000 ms", kResponseHeaderTimeout},
        SlowCase{"PeerNeverReadsALargeBody", "no-read", "http", 20u << 20, "timeout sending the request after 5000 ms",
                 kUploadTimeout},
        SlowCase{"PeerNeverReadsALargeBodyTls", "no-read", "https", 20u << 20,
                 "timeout sending the request after 5000 ms", kUploadTimeout},
        SlowCase{"BodyAfterHeadersHasNoLimit", "slow-body", "http", 200, nullptr, milliseconds(0)}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<SlowCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Async" : "Blocking");
    });

}  // namespace
}  // namespace ordanix::rpcs::testing
