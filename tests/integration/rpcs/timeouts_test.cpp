// Bounds of the transports against real loopback listeners: connect time-outs
// (a full accept backlog drops SYNs; a closed port refuses at once), a stalled
// TLS handshake, a peer that never sends headers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "config/config.h"
#include "peer_fixture.h"
#include "rpcs/init.h"
#include "rpcs/rpc_client.h"
#include "rpcs/schedule_server.h"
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
  const auto took = Time([&] { r = NodePing("http", "127.0.0.1", full.Port(), ""); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("connect timeout"), std::string::npos) << r.error().Text();
  EXPECT_ENDS_WITHIN(took, milliseconds(3000));
  Result<int64_t> h;
  const auto hello = Time([&] { h = NodeHello("https", "127.0.0.1", full.Port(), "", false); });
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
  const auto took = Time([&] { r = NodeHello("http", "127.0.0.1", full.Port(), "", true); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("connect timeout after 2000 ms"), std::string::npos) << r.error().Text();
  EXPECT_ENDS_WITHIN(took, milliseconds(2000));
}

TEST(ConnectTimeout, ScheduleServerTransportWaitsTwentySeconds) {
  testsupport::FullBacklogListener full;
  ASSERT_TRUE(full.ok());
  Result<PublicKeyResp> r;
  const auto took = Time([&] { r = PublicKey("https", "127.0.0.1", full.Port(), "cc"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("connect timeout"), std::string::npos) << r.error().Text();
  EXPECT_ENDS_WITHIN(took, milliseconds(20000));
}

TEST(ConnectTimeout, ClosedPortIsRefusedAtOnce) {
  UseConfig("http");
  const int port = testsupport::ClosedLoopbackPort();
  ASSERT_GT(port, 0);
  Result<PingRes> r;
  const auto took = Time([&] { r = NodePing("http", "127.0.0.1", port, ""); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Connection refused"), std::string::npos) << r.error().Text();
  EXPECT_LT(took.count(), 100);
}

TEST(TlsHandshake, StalledHandshakeEndsAfterTwoSeconds) {
  UseConfig("http", 1);
  testsupport::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  for (bool configured : {false, true}) {
    Result<int64_t> r;
    const auto took = Time([&] { r = NodeHello("https", "127.0.0.1", silent.Port(), "", configured); });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("TLS handshake timeout"), std::string::npos) << r.error().Text();
    EXPECT_ENDS_WITHIN(took, milliseconds(2000));
  }
  EXPECT_EQ(silent.Accepted(), 2);
}

class HeaderWait : public ::testing::TestWithParam<std::string> {};

TEST_P(HeaderWait, PeerThatSendsNoHeadersIsLeftAfterFiveSeconds) {
  UseConfig(GetParam());
  Peer* peer = PeerFor(GetParam());
  ORDANIX_REQUIRE_PEER(peer);
  peer->Behave(R"({"*":{"hang":true}})");
  Result<PingRes> r;
  const auto took = Time([&] { r = NodePing(GetParam(), "127.0.0.1", peer->Port(), ""); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timeout awaiting response headers"), std::string::npos) << r.error().Text();
  EXPECT_ENDS_WITHIN(took, milliseconds(5000));

  // A body that takes longer than the header wait is not cut off.
  peer->Behave(R"({"*":{"delay":6,"string":"{\"code\":4}"}})");
  Result<PingRes> slow;
  (void)Time([&] { slow = NodePing(GetParam(), "127.0.0.1", peer->Port(), ""); });
  ASSERT_FALSE(slow);  // six seconds before the headers: still the header bound

  peer->Behave(R"({"*":{"delay":3,"string":"{\"code\":4}"}})");
  auto late = NodePing(GetParam(), "127.0.0.1", peer->Port(), "");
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
  const std::string dir = testsupport::MakeTempDir("ordanix-cert");
  std::string cert, key, error;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir, cert, key, error)) << error;
  testsupport::PythonPeer peer(testsupport::SourcePath("tests/fixtures/rpc_peers/xmlrpc_peer.py"),
                               {"--cert", cert, "--key", key, "--stall-accept", "2.5"});
  ASSERT_TRUE(peer.Start(error)) << error;
  peer.WriteFile("behaviour.json", R"({"*":{"int":11}})");
  Result<int64_t> r;
  const auto took = Time([&] { r = NodeHello("https", "127.0.0.1", peer.Port(), "", true); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 11);
  EXPECT_GT(took.count(), 2000);  // the dial itself was slow
  testsupport::RemoveTree(dir);
}

}  // namespace
}  // namespace ordanix::rpcs::testing
