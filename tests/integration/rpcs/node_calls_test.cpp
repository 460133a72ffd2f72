// Node and IA-proxy calls against Python XML-RPC peers, over HTTP and HTTPS: what
// the peer receives, how replies of every kind come back, connection reuse,
// addresses that are no host, and peers on the IPv6 loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "peer_fixture.h"
#include "rpcs/rpc_client.h"
#include "rpcs/schedule_server.h"
#include "rpcs/transport.h"
#include "rpcs/xmlrpc.h"
#include "support/rpc_listeners.h"

namespace ordanix::rpcs::testing {
namespace {

// regex_match needs the whole parameter to fit, so this also pins the key order and the lack of
// spaces. Only the timestamp and the nonce may vary: any run of digits, and exactly 16 lower-case
// hex digits.
const std::regex kEmptyEnvelope(
    R"re(\{"cc_uuid":"","rpc_common_params":\{"signature":"","timestamp":\d+,"nonce":"[0-9a-f]{16}"\}\})re");

// The test parameter is the protocol, so each TEST_P below runs once over http and once over
// https. peer_ is owned by the peer fixture and is null when the peer could not start, which is
// why a test checks it with ORDANIX_REQUIRE_PEER before its first use.
class NodeCalls : public ::testing::TestWithParam<std::string> {
 protected:
  // UseConfig makes new clients, so a test starts with no connection kept on its own side, and
  // PeerFor hands out the peer with its logs and behaviour already cleared. The connection counts
  // below rely on both.
  void SetUp() override {
    UseConfig(GetParam());
    peer_ = PeerFor(GetParam());
  }
  const std::string& proto() const { return GetParam(); }
  Peer* peer_ = nullptr;
};

TEST_P(NodeCalls, PingSendsTheEnvelopeAndReadsTheReplyWithoutRegardToCase) {
  ORDANIX_REQUIRE_PEER(peer_);
  // Quote turns the inner JSON into a string literal, so it travels as the text of an XML-RPC
  // string and not as a struct. The keys come in three spellings, "CODE", "Message" and "version",
  // and all must land in their fields.
  peer_->Behave(R"({"node.ping":{"string":)" + Quote(R"({"CODE":0,"Message":"pong","version":"8.2"})") + "}}");
  auto r = NodePing(Rpc(), proto(), "127.0.0.1", peer_->Port(), "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Code, 0);
  EXPECT_EQ(r->Message, "pong");
  EXPECT_EQ(r->Version, "8.2");
  const auto calls = peer_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "node.ping");
  ASSERT_EQ(calls[0].params.size(), 1u);
  EXPECT_TRUE(std::regex_match(calls[0].params[0], kEmptyEnvelope)) << calls[0].params[0];
  EXPECT_EQ(calls[0].expect, "");
}

// Separates two layers of failure. A string reply whose text is not the expected JSON is still an
// answered call, with Code -1 and the other fields empty. A reply that is no string, a fault, an
// HTTP error or unreadable XML makes the call itself fail.
TEST_P(NodeCalls, PingReplyKinds) {
  ORDANIX_REQUIRE_PEER(peer_);
  // errorPart is looked at only when callFails is set, and code only when it is not, so the unused
  // one of the two holds a filler.
  struct Case {
    const char* name;
    std::string behaviour;
    bool callFails;
    std::string errorPart;
    int64_t code;
  } cases[] = {
      {"text that is not JSON", R"({"string":"hello"})", false, "", -1},
      {"JSON of the wrong shape", R"({"string":"{\"code\":\"zero\"}"})", false, "", -1},
      {"empty text", R"({"string":""})", false, "", -1},
      {"integer", R"({"int":1})", true, "not a string", 0},
      {"struct", R"({"value":{"code":0}})", true, "not a string", 0},
      {"fault", R"({"fault":[3,"no such method"]})", true, "Fault(3): no such method", 0},
      {"HTTP error", R"({"status":503})", true, "HTTP status 503", 0},
      {"not XML", R"({"raw":"<html>oops"})", true, "malformed XML", 0},
      {"invalid UTF-8", R"({"raw":"<methodResponse><params><param><value>\udcff</value></param></params></methodResponse>"})",
       true, "UTF-8", 0},
  };
  // Behave replaces the whole behaviour file, so no case sees the reply of the one before it,
  // although they share one peer.
  for (const auto& c : cases) {
    peer_->Behave(std::string(R"({"node.ping":)") + c.behaviour + "}");
    auto r = NodePing(Rpc(), proto(), "127.0.0.1", peer_->Port(), "cc");
    if (c.callFails) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Text().find(c.errorPart), std::string::npos) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->Code, c.code) << c.name;
      EXPECT_EQ(r->Message, "") << c.name;
      EXPECT_EQ(r->Version, "") << c.name;
    }
  }
}

TEST_P(NodeCalls, HelloSendsItsParameterAsItComesAndWantsAnInteger) {
  ORDANIX_REQUIRE_PEER(peer_);
  peer_->Behave(R"({"rpc.node_hello":{"int":7}})");
  // Both values of the last argument must give the same request and the same result.
  for (bool configured : {false, true}) {
    auto r = NodeHello(Rpc(), proto(), "127.0.0.1", peer_->Port(), "", configured);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, 7);
  }
  // The "<" has to be escaped in the XML on the way out; the peer must see it decoded again, as
  // calls[2] shows after the two calls of the loop.
  auto wide = NodeHello(Rpc(), proto(), "127.0.0.1", peer_->Port(), "x<y", false);
  ASSERT_TRUE(wide);
  const auto calls = peer_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "rpc.node_hello");
  EXPECT_EQ(calls[0].params, std::vector<std::string>{""});
  EXPECT_EQ(calls[2].params, std::vector<std::string>{"x<y"});

  // -9000000000 lies below the 32-bit minimum of -2147483648, so a reader that narrowed the value
  // on the way would return another number.
  peer_->Behave(R"({"rpc.node_hello":{"raw":"<?xml version='1.0'?><methodResponse><params><param><value><i8>-9000000000</i8></value></param></params></methodResponse>"}})");
  auto i8 = NodeHello(Rpc(), proto(), "127.0.0.1", peer_->Port(), "", false);
  ASSERT_TRUE(i8) << i8.error().Text();
  EXPECT_EQ(*i8, -9000000000);

  // A string that looks like a number is not converted: the call fails.
  peer_->Behave(R"({"rpc.node_hello":{"string":"5"}})");
  EXPECT_FALSE(NodeHello(Rpc(), proto(), "127.0.0.1", peer_->Port(), "", false));
}

// These calls take no protocol argument. The one SetUp published through UseConfig decides, and
// without it the https run would not reach its peer.
TEST_P(NodeCalls, ProxyCallsSendTheirRequestsAndReturnValuesUntouched) {
  ORDANIX_REQUIRE_PEER(peer_);
  // "seq" gives its replies one per call: the first ActiveNodeState gets result 0 without nodes,
  // the second gets Result 2 with one node. The result key is spelled "result", "Result" and
  // "RESULT" to show that its case does not matter here either.
  peer_->Behave(std::string("{") +                                                                        //
                R"("IA.RPC_NODE_STATUS":{"seq":[{"string":"{\"result\":0}"},)" +                         //
                R"({"string":"{\"Result\":2,\"Nodes\":{\"n1\":{\"state\":\"online\",\"ver\":\"1\"}}}"}]},)" +  //
                R"("IA.RPC_DB_STATE":{"string":"{\"RESULT\":0,\"dbs\":[1,2]}"},)" +                       //
                R"("IA.RPC_RULE_STATE":{"string":"{\"Result\":0,\"msg\":\"m\",\"rules\":{\"r\":{\"progress\":5}}}"}})");
  auto none = ActiveNodeState(Rpc(), "127.0.0.1", peer_->Port(), "cc", {"n2", "n1"});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Result, 0);
  // A key absent from the reply leaves a JSON null, which a caller can tell from an empty object.
  EXPECT_TRUE(none->Nodes.is_null());
  auto some = ActiveNodeState(Rpc(), "127.0.0.1", peer_->Port(), "cc", {"n1"});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->Result, 2);
  EXPECT_EQ(some->Nodes.dump(), R"({"n1":{"state":"online","ver":"1"}})");
  auto dbs = ActiveDbState(Rpc(), "127.0.0.1", peer_->Port(), "cc", {"d1"});
  ASSERT_TRUE(dbs);
  EXPECT_EQ(dbs->Dbs.dump(), "[1,2]");
  auto rules = ActiveRuleState(Rpc(), "127.0.0.1", peer_->Port(), "cc", {"r"});
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->Msg, "m");
  EXPECT_EQ(rules->Rules["r"]["progress"], 5);

  const auto calls = peer_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "IA.RPC_NODE_STATUS");
  // The uuids go out in the caller's order, n2 before n1, not sorted.
  EXPECT_EQ(calls[0].params[0], R"({"cc_uuid":"cc","node_uuids":["n2","n1"]})");
  // Index 1 is the second node-status call, so the database call is at 2 and the rule call at 3.
  EXPECT_EQ(calls[2].method, "IA.RPC_DB_STATE");
  EXPECT_EQ(calls[2].params[0], R"({"cc_uuid":"cc","db_uuids":["d1"]})");
  EXPECT_EQ(calls[3].method, "IA.RPC_RULE_STATE");
  EXPECT_EQ(calls[3].params[0], R"({"cc_uuid":"cc","rule_uuids":["r"]})");

  // "*" answers whichever method is called. As with a ping, text that is not JSON gives a
  // successful call with Result -1, not an error.
  peer_->Behave(R"({"*":{"string":"not json"}})");
  auto bad = ActiveRuleState(Rpc(), "127.0.0.1", peer_->Port(), "cc", {"r"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Result, -1);
  EXPECT_EQ(bad->Msg, "");
  EXPECT_TRUE(bad->Rules.is_null());
}

TEST_P(NodeCalls, SharedTransportsReuseConnectionsAlsoUnderConcurrency) {
  ORDANIX_REQUIRE_PEER(peer_);
  peer_->Behave(R"({"*":{"string":"{\"code\":0}"}})");
  // Calls made one after another must all find the connection of the first one free again, hence
  // exactly one connection for ten calls.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(NodePing(Rpc(), proto(), "127.0.0.1", peer_->Port(), ""));
  EXPECT_EQ(peer_->Connections(), 1);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    // The threads only count failures, and the main thread checks the sum after joining them.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = NodePing(Rpc(), proto(), "127.0.0.1", peer_->Port(), "");
        if (!r || r->Code != 0) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 10 calls from the first loop plus 16 threads with 10 each.
  EXPECT_EQ(peer_->Calls().size(), 170u);
  EXPECT_LE(peer_->Connections(), 17);  // at most one per thread, plus the first
}

TEST_P(NodeCalls, NoProxyWhateverTheEnvironmentSays) {
  ORDANIX_REQUIRE_PEER(peer_);
  peer_->Behave(R"({"*":{"string":"{\"code\":0}"}})");
  const char* vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // A call that heeded one of these variables would go to port 9 on the loopback instead of to the
  // peer. The clients are new from SetUp, so the ping has to dial while the variables are set and
  // cannot pass on an older connection.
  for (const char* v : vars) setenv(v, "http://127.0.0.1:9", 1);
  auto r = NodePing(Rpc(), proto(), "127.0.0.1", peer_->Port(), "");
  // Cleared before the assertion, because a failing ASSERT returns at once and would leave the
  // variables set for later tests in this process.
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(r) << r.error().Text();
}

// A kept handle keeps the URL it was set to for the next call: one handle, used
// for URLs curl cannot read (one of them relative to the last good one) and for
// others, must go where each call says.
TEST_P(NodeCalls, AKeptHandleGoesWhereEachCallSays) {
  ORDANIX_REQUIRE_PEER(peer_);
  peer_->Behave(R"({"*":{"int":7}})");
  const Transport transport(TransportOptions{std::chrono::milliseconds(1000), true, 1});
  const std::string body = xmlrpc::EncodeCall("rpc.node_hello", "");
  const std::string port = std::to_string(peer_->Port());
  const std::string good = proto() + "://127.0.0.1:" + port + "/RPC2";
  // 99999 is past the highest port, 65535, so the URL cannot be parsed.
  const std::string bad = proto() + "://127.0.0.1:99999/RPC2";
  const std::string noScheme = "://127.0.0.1:" + port + "/RPC2";
  const std::string byName = proto() + "://localhost:" + port + "/RPC2";
  // Each unreadable URL comes right after a good one. A handle that kept its old URL would then
  // reach the peer and succeed, where the call must fail and name the URL it was given.
  for (const std::string& url : {good, bad, good, noScheme, byName, bad, good}) {
    auto r = transport.Post(url, body);
    if (url == bad || url == noScheme) {
      ASSERT_FALSE(r) << url;
      EXPECT_NE(r.error().Text().find(url), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << url << ": " << r.error().Text();
      // Post returns the reply body as XML text; decoding it is left to the callers above the
      // transport.
      EXPECT_NE(r->find("<int>7</int>"), std::string::npos) << *r;
    }
  }
  // The good URL three times and the localhost one once; the three unreadable ones must not arrive
  // anywhere.
  EXPECT_EQ(peer_->Calls().size(), 4u);
}

TEST_P(NodeCalls, LargeParameterIsSentWithoutExpectContinue) {
  ORDANIX_REQUIRE_PEER(peer_);
  peer_->Behave(R"({"rpc.node_hello":{"int":1}})");
  // 3 MiB. By default libcurl adds "Expect: 100-continue" to a large HTTP/1.1 POST and holds the
  // body back for a moment while it waits for the interim reply.
  const std::string big(3 << 20, 'a');
  auto r = NodeHello(Rpc(), proto(), "127.0.0.1", peer_->Port(), big, false);
  ASSERT_TRUE(r) << r.error().Text();
  const auto calls = peer_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params[0].size(), big.size());
  EXPECT_EQ(calls[0].expect, "");
}

// Pasted into "%s://%s:%d/RPC2", each address would send the call to the peer
// (on another path) or to the host in front of a NUL byte.
TEST_P(NodeCalls, AddressesThatAreNoHostAreRefusedBeforeAnythingIsSent) {
  ORDANIX_REQUIRE_PEER(peer_);
  peer_->Behave(R"({"*":{"string":"{\"code\":0}"}})");
  const std::string at = "127.0.0.1:" + std::to_string(peer_->Port());
  const std::string addresses[] = {at + "/x?y#z", at + "/RPC2#", at + "/RPC2?", std::string("127.0.0.1\0", 10),
                                   "127.0.0.1\r\nHost: x", "x@" + at + "/RPC2#", ""};
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    auto ping = NodePing(Rpc(), proto(), address, peer_->Port(), "");
    ASSERT_FALSE(ping);
    EXPECT_NE(ping.error().Text().find("is not a host"), std::string::npos) << ping.error().Text();
    EXPECT_FALSE(NodeHello(Rpc(), proto(), address, peer_->Port(), "", true));
    // The asynchronous form must report the refusal through its callback as well. If it dropped
    // the callback, get() would wait forever.
    std::promise<Result<PingRes>> answered;
    NodePingAsync(Rpc(), proto(), address, peer_->Port(), "", [&](Result<PingRes> r) { answered.set_value(std::move(r)); });
    EXPECT_FALSE(answered.get_future().get());
    EXPECT_FALSE(ScheduleServerStatus(Rpc(), proto(), address, peer_->Port(), ScheduleSvrStateReq{}));
  }
  // The call log alone would miss a connection that was dialled but never carried a request, so
  // the connection count must be zero too.
  EXPECT_TRUE(peer_->Calls().empty());
  EXPECT_EQ(peer_->Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, NodeCalls, ::testing::Values("http", "https"));

// Binding is the real test, since an IPv6 socket can often be created on a host that has no ::1
// address. The port stays 0 from the zeroed struct, so the kernel picks a free one and the check
// cannot clash with a running server.
bool HasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Node and schedule-server calls to "::1" reach a peer there, in brackets.
TEST(Ipv6Peers, CallsReachAPeerOnTheIpv6Loopback) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  // Stays "http" for both rounds: the calls below pass their protocol themselves.
  UseConfig("http");
  for (const std::string proto : {"http", "https"}) {
    SCOPED_TRACE(proto);
    // Declared before the peer, so it is destroyed after it and the certificate files exist for as
    // long as the peer runs.
    testsupport::ScopedTempDir certDir("ordanix-cert6");
    // The address to listen on is set at start, so this test runs peers of its own instead of the
    // shared ones, which are reached on 127.0.0.1.
    std::vector<std::string> args{"--host", "::1"};
    if (proto == "https") {
      std::string cert, key, error;
      ASSERT_TRUE(testsupport::MakeSelfSignedCert(certDir.Path(), cert, key, error)) << error;
      args.insert(args.end(), {"--cert", cert, "--key", key});
    }
    testsupport::PythonPeer peer(testsupport::SourcePath("tests/fixtures/rpc_peers/xmlrpc_peer.py"), args);
    std::string why;
    ASSERT_TRUE(peer.Start(why)) << why;
    peer.WriteFile("behaviour.json", R"({"node.ping":{"string":"{\"code\":0,\"Version\":\"6\"}"},)"
                                     R"("rpc.node_hello":{"int":4},"schedule.sched_status":{"int":9}})");
    // A bare "::1" needs brackets in a URL, or its colons would run into the port; an address that
    // already has them must not get a second pair.
    for (const std::string address : {"::1", "[::1]"}) {
      SCOPED_TRACE(address);
      auto ping = NodePing(Rpc(), proto, address, peer.Port(), "");
      ASSERT_TRUE(ping) << ping.error().Text();
      EXPECT_EQ(ping->Version, "6");
      std::promise<Result<PingRes>> answered;
      NodePingAsync(Rpc(), proto, address, peer.Port(), "", [&](Result<PingRes> r) { answered.set_value(std::move(r)); });
      auto async = answered.get_future().get();
      ASSERT_TRUE(async) << async.error().Text();
      auto hello = NodeHello(Rpc(), proto, address, peer.Port(), "", true);
      ASSERT_TRUE(hello) << hello.error().Text();
      EXPECT_EQ(*hello, 4);
      auto status = ScheduleServerStatus(Rpc(), proto, address, peer.Port(), ScheduleSvrStateReq{});
      ASSERT_TRUE(status) << status.error().Text();
      // This method answers with a plain integer, which ends up in Code.
      EXPECT_EQ(status->Code, 9);
    }
  }
}

}  // namespace
}  // namespace ordanix::rpcs::testing
