// The plain-http pieces of the RPC loops: which URLs they take, and a reply
// read the same however its bytes are cut into reads.
#include "rpcs/http_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ordanix::rpcs::wire {
namespace {

TEST(PlainTarget, TakesOnlyNumericHostsWithAPortAndAPlainPath) {
  struct Case {
    const char* url;
    int family;  // 0: left to libcurl
    int port;
    const char* hostPort;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/RPC2", AF_INET, 8080, "127.0.0.1:8080"},
      {"http://[::1]:65535/RPC2", AF_INET6, 65535, "[::1]:65535"},
      {"http://[0:0:0:0:0:0:0:1]:1/a/b.c", AF_INET6, 1, "[0:0:0:0:0:0:0:1]:1"},
      {"https://127.0.0.1:8080/RPC2", 0, 0, nullptr},
      {"HTTP://127.0.0.1:8080/RPC2", 0, 0, nullptr},
      {"http://localhost:8080/RPC2", 0, 0, nullptr},
      {"http://127.1:8080/RPC2", 0, 0, nullptr},
      {"http://127.0.0.1/RPC2", 0, 0, nullptr},
      {"http://127.0.0.1:/RPC2", 0, 0, nullptr},
      {"http://127.0.0.1:0/RPC2", 0, 0, nullptr},
      {"http://127.0.0.1:99999/RPC2", 0, 0, nullptr},
      {"http://127.0.0.1:008080/RPC2", 0, 0, nullptr},
      {"http://127.0.0.1:8080", 0, 0, nullptr},
      {"http://127.0.0.1:8080/RPC2#:9/RPC2", 0, 0, nullptr},
      {"http://127.0.0.1:8080/RPC2?x=1", 0, 0, nullptr},
      {"http://127.0.0.1:8080/RPC2 ", 0, 0, nullptr},
      {"http://127.0.0.1:8080/R%2fPC2", 0, 0, nullptr},
      {"http://x@127.0.0.1:8080/RPC2", 0, 0, nullptr},
      {"http://127.0.0.1\r\nHost: x:8080/RPC2", 0, 0, nullptr},
      {"http://[::1%lo]:8080/RPC2", 0, 0, nullptr},
      {"http://[::1]8080/RPC2", 0, 0, nullptr},
      {"://127.0.0.1:8080/RPC2", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto t = PlainTargetOf(c.url);
    if (c.family == 0) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->addr.ss_family, c.family);
    const uint16_t port = c.family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&t->addr)->sin_port
                                              : reinterpret_cast<const sockaddr_in6*>(&t->addr)->sin6_port;
    EXPECT_EQ(ntohs(port), c.port);
    EXPECT_EQ(t->hostPort, c.hostPort);
    EXPECT_EQ(t->addrLen, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
}

TEST(PlainTarget, RequestHeadNamesPathHostAndLength) {
  const auto t = PlainTargetOf("http://[::1]:81/RPC2");
  ASSERT_TRUE(t);
  std::string head = "kept ";
  AppendRequestHead(head, *t, 1234);
  EXPECT_EQ(head,
            "kept POST /RPC2 HTTP/1.1\r\nHost: [::1]:81\r\nAccept: */*\r\nContent-Type: text/xml\r\n"
            "Content-Length: 1234\r\n\r\n");
}

struct Outcome {
  bool ok = false;
  bool done = false;
  long status = 0;
  bool keepAlive = false;
  std::string body;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Feeds `pieces`, then a close when `close` says so.
Outcome Read(const std::vector<std::string>& pieces, bool close, size_t cap = 1u << 20) {
  ReplyReader reader(cap);
  Outcome out;
  for (const auto& p : pieces) {
    if (auto st = reader.Feed(p, out.body); !st) {
      out.error = st.error().Text();
      return out;
    }
  }
  if (close) {
    if (auto st = reader.Closed(); !st) {
      out.error = st.error().Text();
      return out;
    }
  }
  out.ok = true;
  out.done = reader.Done();
  out.status = reader.StatusCode();
  out.keepAlive = reader.KeepAlive();
  return out;
}

// Every reply is read the same whole, in any two pieces, and a byte at a time;
// a reader reset after one reply reads the next as a fresh one.
TEST(ReplyReader, ReadsTheSameHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    std::string reply;
    bool close;
    Outcome want;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, {true, true, 200, true, "hello", ""}},
      {"bare line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, {true, true, 200, true, "ok", ""}},
      {"chunked with trailer",
       "HTTP/1.1 201 Created\r\ntransfer-encoding: gzip, Chunked\r\n\r\n3;a=b\r\nabc\r\n1A\r\n"
       "abcdefghijklmnopqrstuvwxyz\r\n0\r\nT: 1\r\n\r\n",
       false,
       {true, true, 201, true, "abcabcdefghijklmnopqrstuvwxyz", ""}},
      {"interim replies", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 P\r\nX: y\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       false, {true, true, 200, true, "x", ""}},
      {"close token", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, close\r\nContent-Length: 0\r\n\r\n", false,
       {true, true, 200, false, "", ""}},
      {"1.0 keeps only when asked", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nz", false,
       {true, true, 200, true, "z", ""}},
      {"up to the close", "HTTP/1.0 200 OK\r\nServer: s\r\n\r\nto the end", true, {true, true, 200, false, "to the end", ""}},
      {"no body for 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false,
       {true, true, 304, true, "", ""}},
      {"error status body", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", false, {true, true, 503, true, "busy", ""}},
      {"bytes beyond the reply", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nab", false, {true, true, 200, false, "a", ""}},
      {"not http", "HTTP/2 200\r\n\r\n", false, {false, false, 0, false, "", "malformed reply: no HTTP/1.x status line"}},
      {"bad code", "HTTP/1.1 2x0 OK\r\n\r\n", false, {false, false, 0, false, "", "malformed reply: bad status code"}},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
       {false, false, 0, false, "", "malformed reply: bad Content-Length"}},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
       {false, false, 0, false, "", "malformed reply: bad Content-Length"}},
      {"no chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", false,
       {false, false, 0, false, "", "malformed reply: no line end after a chunk"}},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true,
       {false, false, 0, false, "abc", "connection closed before the reply body ended"}},
      {"cut in the headers", "HTTP/1.1 200 OK\r\nContent-Len", true,
       {false, false, 0, false, "", "connection closed before the reply headers ended"}},
      {"over the cap by length", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false,
       {false, false, 0, false, "", "reply larger than 64 bytes"}},
      {"over the cap in chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + std::string(40, 'a') + "\r\n28\r\n" +
           std::string(40, 'b') + "\r\n0\r\n\r\n",
       false,
       {false, false, 0, false, std::string(40, 'a'), "reply larger than 64 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = [&](const std::vector<std::string>& pieces, const std::string& how) {
      Outcome got = Read(pieces, c.close, 64);
      Outcome want = c.want;
      if (!want.ok) got.body = got.body.substr(0, want.body.size());  // how far a failed body got depends on the cut
      EXPECT_EQ(got, want) << how << ": body \"" << got.body << "\" error \"" << got.error << "\"";
    };
    check({c.reply}, "whole");
    for (size_t cut = 1; cut < c.reply.size(); ++cut) {
      check({c.reply.substr(0, cut), c.reply.substr(cut)}, "cut at " + std::to_string(cut));
    }
    std::vector<std::string> bytes;
    for (char ch : c.reply) bytes.emplace_back(1, ch);
    check(bytes, "byte by byte");
  }

  ReplyReader reader(64);
  std::string body;
  ASSERT_TRUE(reader.Feed("HTTP/1.1 500 X\r\nContent-Length: 1\r\nConnection: close\r\n\r\n!", body));
  EXPECT_TRUE(reader.Done());
  reader.Reset();
  body.clear();
  EXPECT_FALSE(reader.Started());
  ASSERT_TRUE(reader.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nk\r\n0\r\n\r\n", body));
  EXPECT_TRUE(reader.Done());
  EXPECT_EQ(reader.StatusCode(), 200);
  EXPECT_TRUE(reader.KeepAlive());
  EXPECT_EQ(body, "k");
}

TEST(ReplyReader, RefusesEndlessHeaderAndChunkLines) {
  ReplyReader reader(1u << 20);
  std::string body;
  ASSERT_TRUE(reader.Feed("HTTP/1.1 200 OK\r\n", body));
  Status st;
  for (int i = 0; i < 200 && st; ++i) st = reader.Feed("X-Filler: " + std::string(1000, 'f') + "\r\n", body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "malformed reply: header or chunk line too long");

  // A body of many chunks is no long line, however large it grows.
  reader.Reset();
  body.clear();
  ASSERT_TRUE(reader.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", body));
  for (int i = 0; i < 40000; ++i) ASSERT_TRUE(reader.Feed("1\r\nc\r\n", body)) << i;
  ASSERT_TRUE(reader.Feed("0\r\n\r\n", body));
  EXPECT_TRUE(reader.Done());
  EXPECT_EQ(body.size(), 40000u);
  reader.Reset();
  ASSERT_TRUE(reader.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", body));
  EXPECT_FALSE(reader.Feed(std::string(5000, '1'), body));
}

}  // namespace
}  // namespace ordanix::rpcs::wire
