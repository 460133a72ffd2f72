// The loops' own reading of plain-http replies, against a peer that sends the
// exact bytes of each case in pieces: bodies by length, chunked and up to the
// close, interim replies, replies cut short or not HTTP at all, and which
// connections are kept for the next call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpcs/transport.h"
#include "support/python_peer.h"

namespace ordanix::rpcs::testing {
namespace {

struct ReplyCase {
  const char* name;
  std::vector<std::string> pieces;  // sent 20 ms apart
  bool close;                       // the peer closes after the last piece
  const char* body;                 // the reply body of a call; null: the call fails
  const char* error;                // a part of the failure's text
  int connections;                  // the peer's connections after two calls
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class PlainReplies : public ::testing::TestWithParam<std::tuple<ReplyCase, bool>> {};

TEST_P(PlainReplies, TwoCallsReadTheReplyAndKeepOnlyWhatMayBeKept) {
  const ReplyCase& c = std::get<0>(GetParam());
  const bool async = std::get<1>(GetParam());
  if (access(testsupport::PythonInterpreter(), X_OK) != 0 && !testsupport::InCI()) GTEST_SKIP() << "python3 missing";
  testsupport::PythonPeer peer(testsupport::SourcePath("tests/fixtures/rpc_peers/raw_reply_peer.py"));
  std::string error;
  ASSERT_TRUE(peer.Start(error)) << error;
  peer.WriteFile("reply.json", nlohmann::json{{"pieces", c.pieces}, {"close", c.close}}.dump());

  RpcLoops loops(1);
  ASSERT_TRUE(loops.Start());
  const Transport transport(TransportOptions{kShortDialTimeout, true, 4}, &loops);
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/RPC2";
  const std::string body = "<methodCall>" + std::string(3000, 'p') + "</methodCall>";
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    Result<std::string> r;
    if (async) {
      std::promise<Result<std::string>> done;
      transport.PostAsync(url, body, [&done](Result<std::string> reply) { done.set_value(std::move(reply)); });
      r = done.get_future().get();
    } else {
      r = transport.Post(url, body);
    }
    if (c.body) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      EXPECT_NE(r.error().Text().find(url), std::string::npos) << r.error().Text();
    }
  }
  const std::string connections = peer.ReadFile("connections.log");
  EXPECT_EQ(std::count(connections.begin(), connections.end(), '\n'), c.connections);

  // What went out: a whole POST the peer could read, twice.
  std::istringstream requests(peer.ReadFile("requests.log"));
  int seen = 0;
  for (std::string line; std::getline(requests, line); ++seen) {
    const auto req = nlohmann::json::parse(line);
    const std::string head = req["head"];
    EXPECT_TRUE(head.starts_with("POST /RPC2 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.Port())), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/xml"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size())), std::string::npos) << head;
    EXPECT_EQ(req["body"], body.size());
  }
  EXPECT_EQ(seen, 2);
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    Peers, PlainReplies,
    ::testing::Combine(
        ::testing::Values(
            ReplyCase{"LengthInPieces",
                      {kOk + "Content-Le", "ngth: 11\r\nContent-Type: text/xml\r\n\r\nhello", " world"},
                      false, "hello world", nullptr, 1},
            ReplyCase{"Chunked",
                      {kOk + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhel", "lo\r\n6\r\n world\r",
                       "\n0\r\nX-Trailer: y\r\n\r\n"},
                      false, "hello world", nullptr, 1},
            ReplyCase{"InterimReplyFirst",
                      {"HTTP/1.1 100 Continue\r\n\r\n", kOk + "Content-Length: 2\r\n\r\nok"}, false, "ok", nullptr,
                      1},
            ReplyCase{"EmptyBody", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, "", nullptr, 1},
            // The peer would take another request on each of these: the client may not.
            ReplyCase{"ConnectionCloseIsNotKept", {kOk + "Connection: close\r\nContent-Length: 2\r\n\r\nok"}, false,
                      "ok", nullptr, 2},
            ReplyCase{"Http10IsNotKept", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false, "ok", nullptr, 2},
            ReplyCase{"BodyUpToTheClose", {"HTTP/1.0 200 OK\r\n\r\nall of", " it"}, true, "all of it", nullptr, 2},
            // The peer closes a connection it let the client keep: the next call
            // goes on a new one.
            ReplyCase{"KeptConnectionClosedByThePeer", {kOk + "Content-Length: 2\r\n\r\nok"}, true, "ok", nullptr,
                      2},
            ReplyCase{"ClosedMidBody", {kOk + "Content-Length: 100\r\n\r\nonly this"}, true, nullptr,
                      "connection closed before the reply body ended", 2},
            ReplyCase{"ClosedMidChunk", {kOk + "Transfer-Encoding: chunked\r\n\r\na\r\nabc"}, true, nullptr,
                      "connection closed before the reply body ended", 2},
            ReplyCase{"ClosedInTheHeaders", {kOk + "Content-Length: 2\r\n"}, true, nullptr,
                      "connection closed before the reply headers ended", 2},
            ReplyCase{"NothingAtAll", {}, true, nullptr, "empty reply from the server", 2},
            ReplyCase{"NotHttp", {"SSH-2.0-server\r\n"}, false, nullptr, "malformed reply", 2},
            ReplyCase{"BadChunkSize", {kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"}, false, nullptr,
                      "malformed reply", 2},
            ReplyCase{"ErrorStatusKeepsTheConnection", {"HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops"}, false,
                      nullptr, "HTTP status 500", 1},
            ReplyCase{"LargerThanTheCap", {kOk + "Content-Length: 70000000\r\n\r\n"}, false, nullptr,
                      "reply larger than 67108864 bytes", 2}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ReplyCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Async" : "Blocking");
    });

}  // namespace
}  // namespace ordanix::rpcs::testing
