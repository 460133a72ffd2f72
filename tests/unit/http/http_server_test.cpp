// The HTTP server wrapper over real loopback sockets: request parts, routing,
// keep-alive, size bounds, time-outs and deadlines, the connection bound, the
// backlog, and a stop that leaves no thread or descriptor behind.
#include "http/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "runtime/limits.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/runtime_counts.h"

namespace ordanix::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;

// ---- raw client sockets ----

class Sock {
 public:
  // Connects to the loopback address with a blocking call. A failure is kept in connected_ and not
  // reported, so a test that depends on it asks Connected(). Success means the kernel finished the
  // handshake, not that the server has accepted the connection yet.
  explicit Sock(int port, bool v6 = false) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    connected_ = rc == 0;
  }
  ~Sock() {
    // Tests rely on this close to make a client go away: clearing a vector of Sock pointers ends
    // those connections from the client's side.
    if (fd_ >= 0) close(fd_);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  bool Send(const std::string& text) {
    // MSG_NOSIGNAL makes a write to a connection the server has closed return an error; without it
    // SIGPIPE would end the whole test process. A partial write counts as a failure too.
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until `done` says the bytes so far are complete, or the peer closes, or `limit`.
  std::string Read(std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& done = nullptr) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      // Tested before each poll, so an answer that is already complete returns without waiting for
      // more bytes or for the limit.
      if (done && done(got)) return got;
      pollfd p{fd_, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop look at its limit even when nothing arrives, so a
      // silent peer overshoots it only by about one slice.
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      // End of stream and a reset both count as a close by the peer. The flag stays set for later
      // calls, and the bytes read before the close are still returned.
      if (n <= 0) {
        closedByPeer_ = true;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // One complete answer on this connection.
  std::optional<HttpReply> ReadReply(std::chrono::milliseconds limit = 10s) {
    HttpReply r;
    // The whole text is parsed again after each chunk, with r filled along the way. The parse
    // after it decides the result, so a limit or a close in the middle of an answer gives nullopt.
    // Bytes of a following answer that arrived in the same read are dropped with raw, so a test
    // with two answers under way calls Read itself.
    std::string raw = Read(limit, [&](const std::string& s) { return testing::ParseHttpReply(s, r); });
    if (!testing::ParseHttpReply(raw, r)) return std::nullopt;
    return r;
  }
  // True once the server has closed its end (EOF or reset) within `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    (void)Read(limit);
    // Read was given no predicate, so it ran to the close or to the limit. A test that expects the
    // connection to stay open therefore waits the whole limit, and bytes that arrive meanwhile are
    // thrown away.
    return closedByPeer_;
  }
  bool ClosedByPeer() const { return closedByPeer_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

// The extra text has to be whole header lines, each with its own line end, because the blank line
// follows it directly. With none given, the request ends in "Host: x\r\n\r\n".
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// Starting options for the tests: port 0 asks for a free port, which is read back through Port().
// The 10 s limits are meant to stay out of the way, and a test shortens just the one it measures.
HttpServerOptions quick() {
  HttpServerOptions o;
  o.port = 0;
  o.maxInFlight = 64;
  o.idleTimeout = 10s;
  o.readTimeout = 10s;
  o.requestTimeout = 10s;
  o.writeTimeout = 10s;
  return o;
}

void text(HttpResponse& res, std::string body) { res.SetContent(std::move(body), "text/plain"); }

// For /proc/self/fd the count includes the descriptor that the listing itself holds open. That
// adds the same one to the count before and the count after, so comparing the two is still exact.
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// ---- query text ----

TEST(HttpQuery, DecodesPairsAndLeavesOutBrokenEscapes) {
  struct Case {
    const char* raw;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Order and repeated names are kept. A broken escape drops its whole pair: %zz has no hex digits
  // and %4 is cut short, which leaves ok=1 alone. In the last row the split at the bare = comes
  // before decoding, so %3D becomes part of the name "k=" and %26 does not start a new pair.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"q=two+words&e=%41%2b%2F", {{"q", "two words"}, {"e", "A+/"}}},
      {"flag&=v&&x=", {{"flag", ""}, {"", "v"}, {"x", ""}}},
      {"bad=%zz&ok=1&cut=%4", {{"ok", "1"}}},
      {"k%3D=v%26w", {{"k=", "v&w"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(c.raw), c.want) << c.raw;
  // With false as the second argument a plus sign stays as it is, while ParseQuery above turns it
  // into a space.
  EXPECT_EQ(PercentDecode("a+b%20c", false), "a+b c");
  EXPECT_EQ(PercentDecode("%", false), std::nullopt);
  EXPECT_EQ(PercentDecode("%0", false), std::nullopt);
}

// ---- requests and routing ----

class HttpServing : public ::testing::Test {
 protected:
  // The routes overlap on purpose: /exact exists as a GET route, a POST route and a GET prefix,
  // beside the longer prefix /exact/long/. Each answers with a different body, so a test can tell
  // from the body which rule won. They are all registered before Start.
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(quick());
    server_->Handle("", "/echo", [](const HttpRequest& req, HttpResponse& res) {
      std::string out = fmt::format("method={} path={} raw={} query={} version={}\n", req.method, req.path, req.rawPath,
                                    req.rawQuery, req.version);
      for (const auto& [k, v] : req.query) out += fmt::format("param {}={}\n", k, v);
      // The names are asked for in a different case from the one the test sends, so a lookup that
      // minded case would show up as an empty value or a lower count.
      out += fmt::format("x-thing={} all={} has-missing={}\n", req.headers.Get("x-THING"),
                         req.headers.GetAll("X-Thing").size(), req.headers.Has("missing"));
      out += fmt::format("first-x={} has-y={} body={}\n", req.Param("x"), req.HasParam("y"), req.body);
      // The client's port is picked by the kernel and differs from run to run, so only the address
      // before it is compared and the outcome printed as true or false.
      out += fmt::format("remote-loopback={}\n", req.remoteAddr.rfind("127.0.0.1:", 0) == 0);
      text(res, out);
      res.headers.Set("X-Reply", "yes");
    });
    server_->Handle("GET", "/exact", [](const HttpRequest&, HttpResponse& res) { text(res, "exact"); });
    server_->Handle("POST", "/exact", [](const HttpRequest&, HttpResponse& res) { text(res, "exact-post"); });
    server_->HandlePrefix("GET", "/exact", [](const HttpRequest&, HttpResponse& res) { text(res, "prefix-short"); });
    server_->HandlePrefix("GET", "/exact/long/", [](const HttpRequest&, HttpResponse& res) { text(res, "prefix-long"); });
    server_->Handle("DELETE", "/only-delete", [](const HttpRequest&, HttpResponse& res) { text(res, "deleted"); });
    server_->Handle("GET", "/close", [](const HttpRequest&, HttpResponse& res) {
      text(res, "bye");
      res.headers.Set("Connection", "close");
    });
    server_->Handle("GET", "/status", [](const HttpRequest& req, HttpResponse& res) {
      // Lets a test ask for a status by number: /status?code=503 is answered with 503.
      res.status = std::atoi(req.Param("code").c_str());
      text(res, "s");
    });
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a port of
    // 0.
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpServing, RequestPartsReachTheHandlerDecoded) {
  // The %68 in the path is an h, so the request reaches /echo only if the path is decoded before
  // routing, while the raw fields keep the text as sent. The name x comes twice: Param returns the
  // first value, 1, and the list holds both, the second decoded from %41 to A. The broken pair
  // bad=%zz leaves no param line.
  auto res = testing::Http(port_, testing::HttpCall("POST", "/ec%68o?x=1&y=two+words&x=%41&bad=%zz")
                                      .Body("payload")
                                      .Header("X-Thing", "v1")
                                      .Header("x-thing", "v2"));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("x-reply"), "yes");
  EXPECT_EQ(res->Header("content-type"), "text/plain");
  EXPECT_EQ(res->body,
            "method=POST path=/echo raw=/ec%68o query=x=1&y=two+words&x=%41&bad=%zz version=11\n"
            "param x=1\nparam y=two words\nparam x=A\n"
            "x-thing=v1 all=2 has-missing=false\n"
            "first-x=1 has-y=true body=payload\n"
            "remote-loopback=true\n");
}

TEST_F(HttpServing, RoutesChooseExactThenLongestPrefixElse405Or404) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // A prefix is compared as text and not by path segment, so /exactly falls under /exact. The
  // target /exact/long lacks the final slash of the longer prefix and so goes to the shorter one.
  // PUT /exact gets 405 and not 404 because the path has routes, only for other methods.
  const Case cases[] = {
      {"GET", "/exact", 200, "exact"},
      {"POST", "/exact", 200, "exact-post"},
      {"GET", "/exactly", 200, "prefix-short"},
      {"GET", "/exact/long/x", 200, "prefix-long"},
      {"GET", "/exact/long", 200, "prefix-short"},
      {"PUT", "/exact", 405, "method not allowed\n"},
      {"GET", "/only-delete", 405, "method not allowed\n"},
      {"DELETE", "/only-delete", 200, "deleted"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      {"PATCH", "/echo", 200, nullptr},  // "" matches every method
  };
  for (const auto& c : cases) {
    auto res = testing::Http(port_, testing::HttpCall(c.method, c.target));
    ASSERT_TRUE(res) << c.method << " " << c.target << ": " << res.error().Text();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    // A null body means that only the status is compared.
    if (c.body) {
      EXPECT_EQ(res->body, c.body) << c.method << " " << c.target;
    }
  }
  auto put = testing::Http(port_, testing::HttpCall("PUT", "/exact"));
  ASSERT_TRUE(put);
  // HEAD is listed although no route was registered for it, because it comes with the GET route.
  EXPECT_EQ(put->Header("allow"), "GET, HEAD, POST");
  auto status = testing::HttpGet(port_, "/status?code=503");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 503);

  // HEAD takes the GET route: its length, no body.
  Sock s(port_);
  ASSERT_TRUE(s.Send("HEAD /exact HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The request asked for a close, so this reads to the end of the stream and raw holds everything
  // the server sent.
  std::string raw = s.Read(5s);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
  // The length is that of the GET answer, "exact", which is 5 bytes.
  EXPECT_NE(raw.find("Content-Length: 5\r\n"), std::string::npos) << raw;
  // If the text ends with the blank line after the headers, no body byte followed it.
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n") << raw;
}

TEST_F(HttpServing, CatchAllTakesWhatNoRouteMatches) {
  // A server of its own beside the fixture's: the fixture has no catch-all and would answer /a/b
  // with 404.
  HttpServer any(quick());
  any.Handle("GET", "/known", [](const HttpRequest&, HttpResponse& res) { text(res, "known"); });
  any.HandleAny([](const HttpRequest& req, HttpResponse& res) { text(res, "any " + req.method + " " + req.path); });
  ASSERT_TRUE(any.Start());
  // A path of the server's own routes is never the catch-all's: another method
  // gets 405 (OPTIONS 204) with the methods it has.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  };
  // OPTIONS shows the split best. For /a/b it goes to the catch-all like any other method; for
  // /known the server answers it by itself, with 204, no body, and an Allow list that also names
  // OPTIONS, which the list of the 405 does not.
  for (auto c : {Case{"GET", "/known", 200, "known", ""}, Case{"GET", "/a/b", 200, "any GET /a/b", ""},
                 Case{"OPTIONS", "/a/b", 200, "any OPTIONS /a/b", ""},
                 Case{"POST", "/known", 405, "method not allowed\n", "GET, HEAD"},
                 Case{"OPTIONS", "/known", 204, "", "GET, HEAD, OPTIONS"}}) {
    auto res = testing::Http(any.Port(), testing::HttpCall(c.method, c.target));
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(res->Header("allow"), c.allow) << c.method << " " << c.target;
  }
}

TEST_F(HttpServing, KeepAliveServesManyRequestsOnOneConnection) {
  Sock s(port_);
  ASSERT_TRUE(s.Connected());
  // The next request is sent only after the whole answer has been read, so ReadReply cannot
  // swallow part of a later one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.Send(get("/exact")));
    auto r = s.ReadReply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "exact");
  }
  // Two requests in one write are answered in order.
  ASSERT_TRUE(s.Send(get("/exact") + get("/exactly")));
  // Both answers may arrive in one read, and ReadReply would drop the second, so this waits for
  // the text of the last body instead. The word exact does not occur in prefix-short, so the two
  // positions compare the order of the answers.
  std::string both = s.Read(5s, [](const std::string& t) { return t.find("prefix-short") != std::string::npos; });
  EXPECT_LT(both.find("exact"), both.find("prefix-short")) << both;
  EXPECT_FALSE(s.ClosedByPeer());

  // Ended by the client's "Connection: close", by the handler's, or by HTTP/1.0 without keep-alive.
  for (std::string req : {get("/exact", "Connection: close\r\n"), get("/close"),
                          std::string("GET /exact HTTP/1.0\r\n\r\n")}) {
    // Each request gets a new connection because each is expected to end the one it came on. The
    // HTTP/1.0 request says nothing about the connection, and in that version closing is the
    // default.
    Sock one(port_);
    ASSERT_TRUE(one.Send(req));
    auto r = one.ReadReply();
    ASSERT_TRUE(r) << req;
    EXPECT_TRUE(one.ClosedWithin(5s)) << req;
  }
}

TEST(HttpLimits, HeaderAndBodyBoundsAndMalformedRequests) {
  auto o = quick();
  // This is 71,680 bytes, placed between the two probes below: a query of 65,536 bytes fits with
  // the rest of its header block, and a single value of 72,704 bytes cannot.
  o.maxHeaderBytes = 70 * 1024;
  o.maxBodyBytes = 1000;
  HttpServer server(o);
  server.HandleAny([](const HttpRequest& req, HttpResponse& res) {
    // Answers with sizes, not contents, so the long request line comes back as "65536 0" and the
    // full body as "0 1000".
    text(res, fmt::format("{} {}", req.rawQuery.size(), req.body.size()));
  });
  ASSERT_TRUE(server.Start());
  int port = server.Port();

  // A request line of 64 KiB passes; a header block over the bound is refused.
  std::string query(64 * 1024, 'q');
  auto longLine = testing::HttpGet(port, "/x?" + query);
  ASSERT_TRUE(longLine) << longLine.error().Text();
  EXPECT_EQ(longLine->status, 200);
  EXPECT_EQ(longLine->body, fmt::format("{} 0", query.size()));

  auto tooLong = testing::Http(port, testing::HttpCall("GET", "/x").Header("X-Big", std::string(71 * 1024, 'h')));
  ASSERT_TRUE(tooLong) << tooLong.error().Text();
  EXPECT_EQ(tooLong->status, 431);

  // 1,000 bytes is exactly the bound and still passes; 1,001, sent next, is the first size to be
  // refused.
  auto body = testing::HttpPost(port, "/x", std::string(1000, 'b'), "text/plain");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, "0 1000");
  auto bigBody = testing::HttpPost(port, "/x", std::string(1001, 'b'), "text/plain");
  ASSERT_TRUE(bigBody) << bigBody.error().Text();
  EXPECT_EQ(bigBody->status, 413);

  // Three different faults: a request line that is not HTTP, a field without a colon, and a broken
  // escape in the path. The last differs from a broken escape in the query, which only loses its
  // pair. After each 400 the connection must be closed as well.
  for (std::string junk : {std::string("NOT HTTP AT ALL\r\n\r\n"), std::string("GET /x HTTP/1.1\r\nbad header\r\n\r\n"),
                           std::string("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    Sock s(port);
    ASSERT_TRUE(s.Send(junk));
    auto r = s.ReadReply(5s);
    ASSERT_TRUE(r) << junk;
    EXPECT_EQ(r->status, 400) << junk;
    EXPECT_TRUE(s.ClosedWithin(5s)) << junk;
  }
}

// ---- listening ----

TEST(HttpListen, AddressesPortsAndBindErrors) {
  HttpServer a(quick());
  a.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) { text(res, "up"); });
  ASSERT_TRUE(a.Start());
  int port = a.Port();
  ASSERT_GT(port, 0);
  // The failed second start must leave the running listener alone, since b below needs the port to
  // be still taken.
  EXPECT_FALSE(a.Start()) << "started twice";

  auto o = quick();
  o.port = port;
  HttpServer b(o);
  auto taken = b.Start();
  ASSERT_FALSE(taken);
  // The end of this text is the C library's message for the address-in-use error, so the
  // comparison depends on that wording.
  EXPECT_EQ(taken.error().Text(), fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port));
  EXPECT_EQ(b.Port(), 0);

  o.port = 70000;
  // A port above 65535 has to be refused as a number. Cut to 16 bits, 70000 would become 4464 and
  // the server would listen somewhere nobody asked for.
  EXPECT_EQ(HttpServer(o).Start().error().Text(), "listen tcp 127.0.0.1:70000: address 70000: invalid port");
  o.port = 0;
  o.host = "no such host.invalid";
  auto lookup = HttpServer(o).Start();
  ASSERT_FALSE(lookup);
  // Only the beginning is compared, because what follows the last colon is the resolver's own
  // wording and differs between systems.
  EXPECT_EQ(lookup.error().Text().rfind("listen tcp no such host.invalid:0: lookup no such host.invalid: ", 0), 0u)
      << lookup.error().Text();

  // An IPv6 literal, and "" for every address (IPv4 and IPv6 alike).
  for (const char* host : {"::1", ""}) {
    auto any = quick();
    any.host = host;
    HttpServer s(any);
    s.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) { text(res, "up"); });
    auto ok = s.Start();
    // A machine without an IPv6 loopback shows itself by this bind error, and the test is then
    // skipped. Any other failure to start falls through to the assertion below and fails the test.
    if (!ok && ok.error().Text().find("Cannot assign requested address") != std::string::npos)
      GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(ok) << host << ": " << ok.error().Text();
    auto v6 = testing::Http(s.Port(), testing::HttpCall("GET", "/").Host("::1"));
    ASSERT_TRUE(v6) << host << ": " << v6.error().Text();
    EXPECT_EQ(v6->body, "up");
    // An empty host has to serve both families from one server, so the same port is asked again
    // over IPv4 after the IPv6 call has succeeded.
    if (std::string(host).empty()) {
      auto v4 = testing::HttpGet(s.Port(), "/");
      ASSERT_TRUE(v4) << v4.error().Text();
      EXPECT_EQ(v4->body, "up");
    }
  }
}

// A burst of 1,000 connections at once: every one answered, and the listen
// queue is as deep as asked for (the kernel reports it as Send-Q).
TEST(HttpListen, ABurstOfConnectionsIsAnsweredAndTheBacklogIsDeep) {
  auto o = quick();
  // Both bounds lie well above the 1,000 connections, so neither can refuse one and only the
  // listen queue is put to the test.
  o.maxConnections = 2000;
  o.maxInFlight = 2000;
  HttpServer server(o);
  server.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) { text(res, "ok"); });
  ASSERT_TRUE(server.Start());
  int port = server.Port();

  auto ss = testing::Run({"/usr/bin/ss", "-Hltn", fmt::format("sport = :{}", port)});
  // Where the tool is missing, fails or prints nothing, this check is left out and the burst below
  // still runs.
  if (ss.status == 0 && !ss.out.empty()) {
    // The first three columns for a listening socket are its state, Recv-Q and Send-Q; -H leaves
    // out the heading, so the first line read is the data.
    std::istringstream in(ss.out);
    std::string state, recvQ, sendQ;
    in >> state >> recvQ >> sendQ;
    std::ifstream somax("/proc/sys/net/core/somaxconn");
    int cap = 4096;
    somax >> cap;
    // Linux cuts a listen backlog to somaxconn: with 4096 there the queue is 4096 deep, with 128
    // it is 128.
    EXPECT_EQ(std::stoi(sendQ), std::min(4096, cap)) << ss.out;
  }

  std::vector<std::unique_ptr<Sock>> socks;
  // All the connections are made before the first request is sent, and all the requests are sent
  // before the first answer is read, so the thousand are open together.
  for (int i = 0; i < 1000; ++i) socks.push_back(std::make_unique<Sock>(port));
  for (auto& s : socks) {
    ASSERT_TRUE(s->Connected());
    ASSERT_TRUE(s->Send(get("/", "Connection: close\r\n")));
  }
  int answered = 0;
  for (auto& s : socks) {
    auto r = s->ReadReply(20s);
    if (r && r->status == 200) ++answered;
  }
  EXPECT_EQ(answered, 1000);
}

// ---- time-outs and the request deadline ----

TEST(HttpTimeouts, IdleReadAndWholeRequestBounds) {
  auto o = quick();
  o.idleTimeout = 500ms;
  o.readTimeout = 500ms;
  // Three times the read time-out, so that a client can keep each read in time and still run into
  // the bound on the whole request.
  o.requestTimeout = 1500ms;
  HttpServer server(o);
  server.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) { text(res, "ok"); });
  ASSERT_TRUE(server.Start());
  int port = server.Port();

  // These two hit different limits: silent never begins a request and meets the idle time-out,
  // while stalled has sent its request line and meets the read time-out.
  Sock silent(port);
  Sock stalled(port);
  ASSERT_TRUE(stalled.Send("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(silent.ClosedWithin(10s)) << "no request within the idle time-out";
  EXPECT_TRUE(stalled.ClosedWithin(10s)) << "no further byte within the read time-out";

  // One header line every 200 ms keeps each read within its time-out, but the
  // request as a whole is cut at its deadline.
  Sock trickler(port);
  ASSERT_TRUE(trickler.Send("GET / HTTP/1.1\r\n"));
  auto begin = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 50 && !cut; ++i) {
    // ClosedWithin doubles as the 200 ms pause between lines, and a failed send counts as cut too.
    // With a deadline of 1,500 ms the cut should come after about seven lines; 50 rounds, or 10 s,
    // end the loop if it never comes.
    cut = trickler.ClosedWithin(200ms) || !trickler.Send(fmt::format("X-Line-{}: x\r\n", i));
  }
  EXPECT_TRUE(cut) << "a trickled request outlived its deadline";
  // One second leaves slack below the deadline of 1.5 s but is twice the read time-out, so a cut
  // made by the read time-out would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s) << "cut before its deadline";

  // Keep-alive: the idle bound applies again after each answer.
  Sock kept(port);
  ASSERT_TRUE(kept.Send(get("/")));
  // The answer has to be read first: the close expected next is then the idle one after an answer,
  // not the one of a connection that was never used.
  ASSERT_TRUE(kept.ReadReply());
  EXPECT_TRUE(kept.ClosedWithin(10s));
}

TEST(HttpTimeouts, TheHandlersContextCarriesTheWriteDeadline) {
  auto o = quick();
  o.writeTimeout = 700ms;
  HttpServer server(o);
  // The handler writes these through references from another thread, so the checks at the end wait
  // for handlerDone before they read them.
  std::atomic<bool> expired{false};
  std::atomic<long long> leftMs{-1};
  std::promise<void> handlerDone;
  server.Handle("GET", "/wait", [&](const HttpRequest& req, HttpResponse& res) {
    // Without a deadline the promise is still kept, so the test does not wait out its 10 s; leftMs
    // stays at -1 and expired at false, and the checks fail.
    if (!req.ctx.deadline) {
      text(res, "no deadline");
      handlerDone.set_value();
      return;
    }
    leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(*req.ctx.deadline - Clock::now()).count();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds and nobody notifies, so the wait ends only through the stop token
    // or at the deadline. The any variant of the condition variable is needed because it is the
    // one that accepts a stop token.
    cv.wait_until(lock, req.ctx.stop, *req.ctx.deadline, [] { return false; });
    expired = req.ctx.Expired();
    text(res, "late");
    handlerDone.set_value();
  });
  ASSERT_TRUE(server.Start());
  (void)testing::Http(server.Port(), testing::HttpCall("GET", "/wait").Timeout(10s));  // the answer may be cut: past its deadline
  // The server cuts the connection at the same deadline the handler waits for:
  // look at what the handler saw only once it has finished.
  ASSERT_EQ(handlerDone.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(expired);
  EXPECT_GT(leftMs, 0);
  // The deadline was set before the handler began, so what is left can be no more than the 700 ms
  // given; above 0 means the handler started in time.
  EXPECT_LE(leftMs, 700);
}

// ---- workers and the connection bound ----

TEST(HttpWorkers, SlowClientsHoldNoWorkerAndBlockedHandlersOnlyTheirOwn) {
  auto o = quick();
  // Two of the three places go to blocked handlers, which leaves one for the fast calls. If a
  // single one of the twenty unfinished requests below took a place, those calls could not be
  // served.
  o.maxInFlight = 3;
  // Raised together with the read time-out so that the unfinished requests are not cut before the
  // test completes them.
  o.requestTimeout = 60s;
  o.readTimeout = 60s;
  HttpServer server(o);
  std::latch release(1);
  std::atomic<int> blocked{0};
  server.Handle("GET", "/block", [&](const HttpRequest&, HttpResponse& res) {
    ++blocked;
    release.wait();
    text(res, "released");
  });
  server.Handle("GET", "/fast", [](const HttpRequest&, HttpResponse& res) { text(res, "fast"); });
  ASSERT_TRUE(server.Start());
  int port = server.Port();

  // Twenty connections in the middle of their headers, far more than the workers.
  std::vector<std::unique_ptr<Sock>> tricklers;
  for (int i = 0; i < 20; ++i) {
    tricklers.push_back(std::make_unique<Sock>(port));
    // The blank line is missing, so the request is not complete; it is sent near the end of the
    // test.
    ASSERT_TRUE(tricklers.back()->Send("GET /fast HTTP/1.1\r\nX-Slow: 1\r\n"));
  }
  // Two handlers blocked out of three workers.
  std::vector<std::thread> blockers;
  for (int i = 0; i < 2; ++i)
    blockers.emplace_back([port] { (void)testing::Http(port, testing::HttpCall("GET", "/block").Timeout(60s)); });
  // Waits up to 5 s until both handlers have really started. Going on earlier would let the fast
  // calls through while places were still free, and prove nothing.
  for (int i = 0; i < 500 && blocked < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 2);

  for (int i = 0; i < 5; ++i) {
    // The calls come one after another, so one free place is enough; a call held up by the blocked
    // handlers would fail at its 5 s time-out.
    auto fast = testing::Http(port, testing::HttpCall("GET", "/fast").Timeout(5s));
    ASSERT_TRUE(fast) << fast.error().Text();
    EXPECT_EQ(fast->body, "fast");
  }
  // This has to come before the joins, because the two threads wait for answers that their
  // handlers give only after the release.
  release.count_down();
  for (auto& t : blockers) t.join();
  // The tricklers finish their requests and are answered.
  for (auto& t : tricklers) {
    ASSERT_TRUE(t->Send("\r\n"));
    auto r = t->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
}

// A request the owner marks quick runs on the I/O thread, so it is answered even
// while the bound on requests in progress is reached; beyond that bound any
// other request gets 503 at once instead of waiting.
TEST(HttpWorkers, QuickRequestsRunOnTheIoThreadPastTheInFlightBound) {
  auto o = quick();
  o.maxInFlight = 1;
  o.ioThreads = 2;
  // Linux keeps at most 15 characters of a thread name. This one has 9, and the form with "-w"
  // that is expected further down has 11, so neither is cut.
  o.threadName = "quicktest";
  o.runInline = [](const HttpRequest& req) { return req.path == "/quick"; };
  HttpServer server(o);
  std::latch release(1);
  std::atomic<int> blocked{0};
  // Returns the name of the thread that calls it. The handlers send it as their body, which is how
  // the test sees where each of them ran.
  auto threadName = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  server.Handle("GET", "/block", [&](const HttpRequest&, HttpResponse& res) {
    ++blocked;
    release.wait();
    text(res, threadName());
  });
  server.Handle("GET", "/quick", [&](const HttpRequest&, HttpResponse& res) { text(res, threadName()); });
  server.Handle("GET", "/queued", [&](const HttpRequest&, HttpResponse& res) { text(res, threadName()); });
  ASSERT_TRUE(server.Start());
  int port = server.Port();

  std::thread blocker([port] { (void)testing::Http(port, testing::HttpCall("GET", "/block").Timeout(60s)); });
  for (int i = 0; i < 500 && blocked < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 1);
  // This connection is used again after the release, so the 503 must not have closed it.
  Sock beyond(port);
  ASSERT_TRUE(beyond.Send(get("/queued")));
  auto refused = beyond.ReadReply(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "too many requests in progress\n");
  // Both I/O threads take connections in turn: several calls reach both.
  for (int i = 0; i < 4; ++i) {
    auto r = testing::Http(port, testing::HttpCall("GET", "/quick").Timeout(5s));
    ASSERT_TRUE(r) << r.error().Text();
    // The bare name belongs to an I/O thread. A handler run elsewhere would report the name with
    // "-w", as /queued does at the end.
    EXPECT_EQ(r->body, "quicktest");
  }
  // Only the blocked request still counts: neither the refused one nor the four quick ones have
  // left anything behind in the number.
  EXPECT_EQ(server.InFlight(), 1u);
  release.count_down();
  blocker.join();
  // The slot is free again, on the same keep-alive connection.
  ASSERT_TRUE(beyond.Send(get("/queued")));
  auto r = beyond.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quicktest-w");
}

// Framing and persistence are the server's: a handler's Content-Length,
// Transfer-Encoding or Connection cannot break the answer, a field that would
// split it is refused, and a status without a body sends none.
TEST(HttpAnswers, FramingIsTheServersWhateverTheHandlerSets) {
  auto o = quick();
  HttpServer server(o);
  server.Handle("GET", "/framing", [](const HttpRequest&, HttpResponse& res) {
    text(res, "twelve bytes");
    // Passed on as it is, a length of 3 would end the body at "twe", and the other 9 bytes would
    // be read as the start of the next answer.
    res.headers.Set("Content-Length", "3");
    res.headers.Set("Transfer-Encoding", "chunked");
    res.headers.Set("Connection", "keep-alive, upgrade");
    res.headers.Set("X-Kept", "yes");
  });
  server.Handle("GET", "/split", [](const HttpRequest& req, HttpResponse& res) {
    text(res, "x");
    // Param returns the decoded value, so %0D%0A in the query becomes a real line break inside the
    // header value.
    res.headers.Set("X-Echo", req.Param("v"));
  });
  server.Handle("GET", "/badname", [](const HttpRequest&, HttpResponse& res) {
    text(res, "x");
    res.headers.Set("Bad Name", "x");
  });
  server.Handle("GET", "/nocontent", [](const HttpRequest&, HttpResponse& res) { res.status = 204; });
  server.Handle("GET", "/nocontentbody", [](const HttpRequest&, HttpResponse& res) {
    // Setting a body on a 204 is expected to turn the answer into a 500; the plain 204 of the
    // route before it goes out unchanged.
    res.status = 204;
    text(res, "forbidden");
  });
  ASSERT_TRUE(server.Start());

  Sock s(server.Port());
  ASSERT_TRUE(s.Send(get("/framing")));
  auto r = s.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "twelve bytes");
  EXPECT_EQ(r->Header("content-length"), "12");
  EXPECT_EQ(r->Header("transfer-encoding"), "");
  EXPECT_EQ(r->Header("x-kept"), "yes");
  // Still open and in step: the next answer on the same connection reads whole.
  ASSERT_TRUE(s.Send(get("/nocontent")));
  r = s.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // A 204 carries no Content-Length at all, not even a zero.
  EXPECT_EQ(r->Header("content-length"), "");
  ASSERT_TRUE(s.Send(get("/framing")));
  r = s.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "twelve bytes");

  struct Case {
    std::string target;
    int status;
  };
  // The first target decodes to an a, a line break and "Set-Cookie: x=1", which written out would
  // be a field of its own. A line feed alone is refused as well. The plain value passes, so the
  // 500s come from the content of the field and not from the route.
  for (const auto& c : std::vector<Case>{{"/split?v=a%0D%0ASet-Cookie:%20x=1", 500},
                                         {"/split?v=a%0Ab", 500},
                                         {"/split?v=plain", 200},
                                         {"/badname", 500},
                                         {"/nocontentbody", 500}}) {
    Sock one(server.Port());
    ASSERT_TRUE(one.Send(get(c.target)));
    // Read is used in place of ReadReply to keep the raw text, since the search for the unwanted
    // field has to cover every byte received and not only the parsed fields.
    std::string raw = one.Read(5s, [](const std::string& t) {
      HttpReply tmp;
      return testing::ParseHttpReply(t, tmp);
    });
    HttpReply got;
    ASSERT_TRUE(testing::ParseHttpReply(raw, got)) << c.target << ": " << raw;
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(raw.find("Set-Cookie"), std::string::npos) << c.target;
  }
}

// An HTTP/1.0 client that asks for keep-alive is told it got it, and is served again.
TEST(HttpAnswers, Http10KeepAliveIsAnswered) {
  HttpServer server(quick());
  server.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) { text(res, "ok"); });
  ASSERT_TRUE(server.Start());
  Sock s(server.Port());
  for (int i = 0; i < 2; ++i) {
    // HTTP/1.0 closes by default, so each request has to ask for keep-alive and the answer has to
    // confirm it. The second round shows that the confirmation was meant.
    ASSERT_TRUE(s.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = s.ReadReply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->Header("connection"), "keep-alive");
  }
  EXPECT_FALSE(s.ClosedByPeer());
}

TEST(HttpConnections, TheBoundClosesTheIdlestThenTheSlowestInHeadersElseRefuses) {
  auto o = quick();
  o.maxConnections = 8;
  HttpServer server(o);
  server.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) { text(res, "ok"); });
  std::latch release(1);
  std::atomic<int> blocked{0};
  server.Handle("GET", "/block", [&](const HttpRequest&, HttpResponse& res) {
    ++blocked;
    release.wait();
    text(res, "released");
  });
  ASSERT_TRUE(server.Start());
  int port = server.Port();

  // Eight idle connections; the first one answered once, so it became idle last.
  std::vector<std::unique_ptr<Sock>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<Sock>(port));
  // This answer starts the idle time of the first connection anew, which leaves the second as the
  // one that has been idle longest.
  ASSERT_TRUE(idle[0]->Send(get("/")));
  ASSERT_TRUE(idle[0]->ReadReply());
  // A connect returns once the kernel has finished the handshake, which may be before the server
  // counts the connection, so the full count is waited for.
  for (int i = 0; i < 500 && server.OpenConnections() < 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.OpenConnections(), 8u);

  // A ninth closes the idlest (the second, never used) and is served.
  auto ninth = testing::HttpGet(port, "/");
  ASSERT_TRUE(ninth) << ninth.error().Text();
  EXPECT_EQ(ninth->body, "ok");
  EXPECT_TRUE(idle[1]->ClosedWithin(5s));
  // Only the idlest may go. Seeing that a connection is still open costs the whole 100 ms, as
  // nothing arrives to end the wait earlier.
  EXPECT_FALSE(idle[0]->ClosedWithin(100ms));
  EXPECT_LE(server.OpenConnections(), 8u);

  // When every connection is in the middle of its headers, the one that
  // started them first makes room.
  std::vector<std::unique_ptr<Sock>> slow;
  idle.clear();
  // The old connections have to be gone from the server's count first. One left over would still
  // be idle and would be closed to make room in place of a slow one.
  for (int i = 0; i < 500 && server.OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Sock>(port));
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(20ms);  // a clear order of starts
  }
  for (int i = 0; i < 500 && server.OpenConnections() < 8; ++i) std::this_thread::sleep_for(10ms);
  auto served = testing::HttpGet(port, "/");
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(served->body, "ok");
  EXPECT_TRUE(slow[0]->ClosedWithin(5s));
  // One newcomer needs one place, so the other seven must still be open.
  for (std::size_t i = 1; i < slow.size(); ++i) EXPECT_FALSE(slow[i]->ClosedWithin(10ms)) << i;

  // When every connection has a handler at work, a new one is refused.
  slow.clear();
  for (int i = 0; i < 500 && server.OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::unique_ptr<Sock>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<Sock>(port));
    ASSERT_TRUE(busy.back()->Send(get("/block")));
  }
  for (int i = 0; i < 500 && blocked < 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 8);
  // Sends nothing at all: the 503 answers the connection itself, not a request on it.
  Sock refused(port);
  auto r = refused.ReadReply(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "too many connections\n");
  EXPECT_TRUE(refused.ClosedWithin(5s));
  for (auto& b : busy) EXPECT_FALSE(b->ClosedByPeer());
  // The latch opens for good at zero, so this one call lets all eight handlers go on.
  release.count_down();
  for (auto& b : busy) {
    // All eight still get their full answer, so refusing the ninth has not disturbed the
    // connections at work.
    auto done = b->ReadReply();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "released");
  }
}

// 3,000 idle connections hold no more descriptors than the bound.
TEST(HttpConnections, ThousandsOfIdleConnectionsHoldOnlyTheBound) {
  // The client and server ends live in this one process, so the test needs more than 3,100
  // descriptors and raises the limit before it opens them.
  ASSERT_TRUE(RaiseDescriptorLimit());
  auto o = quick();
  o.maxConnections = 100;
  HttpServer server(o);
  server.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) { text(res, "ok"); });
  ASSERT_TRUE(server.Start());
  // Counted after the start, so the listener and whatever else the server opened for itself are
  // left out of the difference.
  std::size_t before = entries("/proc/self/fd");
  std::vector<std::unique_ptr<Sock>> socks;
  for (int i = 0; i < 3000; ++i) {
    socks.push_back(std::make_unique<Sock>(server.Port()));
    ASSERT_TRUE(socks.back()->Connected()) << i;
  }
  // The bound is long reached by now, and a new request still has to be served, with an idle
  // connection giving way to it.
  auto fresh = testing::HttpGet(server.Port(), "/");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_LE(server.OpenConnections(), 100u);
  // The client's 3,000 plus at most the bound on the server's side (and a little slack for closes in flight).
  std::size_t held = 0;
  // The server may still be closing connections, so the count gets up to 4 s to come down to the
  // bound.
  for (int i = 0; i < 200; ++i) {
    held = entries("/proc/self/fd") - before;
    if (held <= 3000 + 100 + 10) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(held, 3000u + 100u + 10u);
}

// ---- stop ----

TEST(HttpStop, ClosesConnectionsEndsHandlersAndLeavesNothingBehind) {
  // A thread started and ended first: a sanitizer starts its own helper thread
  // with the first thread of the process, and it must not count as left behind.
  std::size_t threadsBefore = static_cast<std::size_t>(ordanix::testing::ThreadBaseline());
  std::size_t fdsBefore = entries("/proc/self/fd");
  {
    auto o = quick();
    o.maxInFlight = 4;
    o.ioThreads = 2;
    // The server and the client sockets live in this inner block, so their destructors have run
    // before threads and descriptors are counted again.
    HttpServer server(o);
    std::atomic<bool> waiting{false};
    std::atomic<bool> sawStop{false};
    server.Handle("GET", "/long", [&](const HttpRequest& req, HttpResponse& res) {
      waiting = true;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // At 60 s this wait is twice as long as Stop is allowed to take below, so Stop can finish in
      // time only if it reaches the handler through the stop token.
      cv.wait_until(lock, req.ctx.stop, Clock::now() + 60s, [] { return false; });
      sawStop = req.ctx.Stopped();
      text(res, "stopped");
    });
    server.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) { text(res, "ok"); });
    ASSERT_TRUE(server.Start());
    int port = server.Port();
    EXPECT_GT(entries("/proc/self/task"), threadsBefore);

    // Three kinds of connection are open when Stop is called: this one idle after an answer, one
    // in the middle of its headers, and one whose handler is waiting.
    Sock kept(port);
    ASSERT_TRUE(kept.Send(get("/")));
    ASSERT_TRUE(kept.ReadReply());
    Sock partial(port);
    ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\n"));
    std::thread longCall([port] { (void)testing::Http(port, testing::HttpCall("GET", "/long").Timeout(60s)); });
    // Stop must find the handler running; called earlier, it might end the connection before the
    // handler had a chance to see anything.
    for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waiting);

    auto begin = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    // Read straight after Stop without any waiting, so Stop must not return before the handler has
    // ended. The handler also refers to locals of this block, which would otherwise be gone under
    // it.
    EXPECT_TRUE(sawStop);
    EXPECT_TRUE(kept.ClosedWithin(5s));
    EXPECT_TRUE(partial.ClosedWithin(5s));
    longCall.join();
    EXPECT_FALSE(testing::HttpGet(port, "/")) << "still listening";
    server.Stop();  // twice is harmless

    // Started again on a new port, and stopped by its destructor.
    ASSERT_TRUE(server.Start());
    // The port is asked for again because port 0 lets the kernel choose anew at each start.
    auto again = testing::HttpGet(server.Port(), "/");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
  }
  std::size_t threadsAfter = threadsBefore;
  // The kernel may list a thread for a moment after it has ended, so the count gets up to 2 s to
  // settle.
  for (int i = 0; i < 200; ++i) {
    threadsAfter = entries("/proc/self/task");
    if (threadsAfter <= threadsBefore) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(threadsAfter, threadsBefore);
  // Needs no waiting: the sockets and the server in the block above have been destroyed, and their
  // descriptors are expected to be closed with them.
  EXPECT_EQ(entries("/proc/self/fd"), fdsBefore);
}

// ---- framing a reader could take two ways ----

// A request whose last transfer coding is not chunked, or any transfer coding
// on HTTP/1.0, has no knowable end: 400 and the connection closed, so what
// follows is never read as a request of its own.
TEST(HttpFraming, ACodingOtherThanChunkedLastIsRefusedAndTheConnectionClosed) {
  auto o = quick();
  HttpServer server(o);
  // Counts calls of the handler, so the test can tell a request that was refused from one that was
  // run and answered badly.
  std::atomic<int> handled{0};
  server.HandleAny([&](const HttpRequest& req, HttpResponse& res) {
    ++handled;
    text(res, req.method + " " + req.path + " " + std::to_string(req.body.size()));
  });
  ASSERT_TRUE(server.Start());
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  // One chunk that holds a complete request, then the closing chunk. The hidden request is 33
  // bytes long, so the size line reads 21 in hex. A reader that follows the chunks sees one body;
  // one that takes the body to have ended earlier would come upon GET /hidden as a request.
  const std::string smuggled = fmt::format("{:x}\r\n", hidden.size()) + hidden + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // request line and fields before the blank line
  };
  // The name must match as a whole, which xchunked does not. Two fields count as one list in their
  // order, so gzip in the second field makes it the last coding. A lone comma is a list that names
  // no coding at all.
  const Case refused[] = {
      {"gzip alone", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"},
      {"not quite chunked", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"},
      {"chunked then gzip", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n"},
      {"gzip in a second field", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"},
      {"an empty list", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\n"},
      {"chunked on HTTP/1.0", "POST /a HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"},
      {"gzip on HTTP/1.0", "POST /a HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"},
  };
  for (const auto& c : refused) {
    Sock s(server.Port());
    ASSERT_TRUE(s.Send(c.head + "\r\n" + smuggled));
    // No predicate is given, so this reads until the server closes and would also catch a second
    // answer.
    std::string raw = s.Read(5s);
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << raw;
    // Searching from position 1 passes over the status line of the first answer.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer: " << raw;
    EXPECT_TRUE(s.ClosedByPeer()) << c.name;
  }
  EXPECT_EQ(handled, 0);

  // Chunked last is the one framing a reader agrees on: one request, one answer.
  Sock ok(server.Port());
  // The capital C shows that the coding's name is matched without regard to case, and gzip before
  // it is allowed as long as chunked comes last.
  ASSERT_TRUE(ok.Send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n" + smuggled));
  auto r = ok.ReadReply();
  ASSERT_TRUE(r);
  // The body is the 33 bytes of the hidden request, handed over as data.
  EXPECT_EQ(r->body, fmt::format("POST /a {}", hidden.size()));
  // The connection stays open after this answer, so 300 ms of silence stands for there being no
  // second one.
  EXPECT_FALSE(ok.ReadReply(300ms));
  EXPECT_EQ(handled, 1);
}

// ---- header fields the parser cannot hold, headers sent slowly ----

TEST(HttpLimits, AFieldBeyondTheParsersBoundGets431AtOnceAndFreesItsSlot) {
  auto o = quick();
  // Far above both fields below, so the 431 cannot come from the bound on the whole block but has
  // to come from the one on a single field.
  o.maxHeaderBytes = 256 * 1024;
  HttpServer server(o);
  server.HandleAny([](const HttpRequest&, HttpResponse& res) { text(res, "ok"); });
  ASSERT_TRUE(server.Start());
  // The first field has a long value, 71,680 bytes, and the second a long name, 67,584 bytes; both
  // have to be caught.
  for (std::string field : {"X-Big: " + std::string(70 * 1024, 'v') + "\r\n",
                            std::string(66 * 1024, 'n') + ": v\r\n"}) {
    Sock s(server.Port());
    // The block is not finished: the answer must not wait for its end.
    ASSERT_TRUE(s.Send("GET / HTTP/1.1\r\nHost: x\r\n" + field));
    auto begin = std::chrono::steady_clock::now();
    auto r = s.ReadReply(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    // The time-outs in use are 10 s, so an answer within 3 s was not set off by one of them.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_TRUE(s.ClosedWithin(5s));
  }
  // The refused connections must also leave the server's count; the wait allows 3 s for that.
  for (int i = 0; i < 300 && server.OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.OpenConnections(), 0u);
  auto fine = testing::HttpGet(server.Port(), "/");
  ASSERT_TRUE(fine) << fine.error().Text();
  EXPECT_EQ(fine->body, "ok");
}

TEST(HttpTimeouts, TheHeaderBlockHasABoundOfItsOwn) {
  auto o = quick();
  o.readTimeout = 10s;
  o.requestTimeout = 30s;
  // Much shorter than the read and request limits above it, so a cut within a second or so can
  // only be this one.
  o.headerTimeout = 800ms;
  HttpServer server(o);
  server.HandleAny([](const HttpRequest& req, HttpResponse& res) { text(res, std::to_string(req.body.size())); });
  ASSERT_TRUE(server.Start());
  // A byte every 100 ms: each read well within its time-out, the block never done.
  Sock trickler(server.Port());
  ASSERT_TRUE(trickler.Send("G"));
  auto begin = std::chrono::steady_clock::now();
  bool cut = false;
  // The pause comes from ClosedWithin, and a failed send also counts as cut. At most 100 rounds,
  // about 10 s, are tried.
  for (int i = 0; i < 100 && !cut; ++i) cut = trickler.ClosedWithin(100ms) || !trickler.Send("X");
  EXPECT_TRUE(cut) << "headers trickled past their bound";
  auto took = std::chrono::steady_clock::now() - begin;
  // A little under the bound of 800 ms, because the clock here starts only after the first byte
  // has been sent.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 6s);
  // The bound is the header block's: a body may take longer, read by read.
  Sock body(server.Port());
  ASSERT_TRUE(body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n"));
  // Twelve pauses of 100 ms make 1.2 s, longer than the header bound, so the body would be cut if
  // that bound went on running after the headers.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(body.Send("b")) << i;
  }
  auto r = body.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "12");
}

// ---- body bytes held across connections ----

TEST(HttpLimits, BodiesBeingReceivedShareOneBudgetThatIsGivenBack) {
  auto o = quick();
  o.maxBodyBytes = 512 * 1024;
  o.maxBufferedBodyBytes = 1024 * 1024;
  HttpServer server(o);
  server.HandleAny([](const HttpRequest& req, HttpResponse& res) { text(res, std::to_string(req.body.size())); });
  ASSERT_TRUE(server.Start());
  const std::string half(200 * 1024, 'b');
  // Two bodies of 400 KiB in progress fit; a third does not.
  std::vector<std::unique_ptr<Sock>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Sock>(server.Port()));
    ASSERT_TRUE(held.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 409600\r\n\r\n" + half));
  }
  for (int i = 0; i < 300 && server.BufferedBodyBytes() < 2 * 409600; ++i) std::this_thread::sleep_for(10ms);
  // Each client has sent only 204,800 bytes, yet the count stands at 819,200: a body with a
  // Content-Length is counted at its full announced size from the start.
  EXPECT_EQ(server.BufferedBodyBytes(), 2u * 409600);
  Sock third(server.Port());
  ASSERT_TRUE(third.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 409600\r\n\r\n" + half));
  auto r = third.ReadReply(5s);
  ASSERT_TRUE(r);
  // The budget is 1,048,576 bytes. With 819,200 taken, another 409,600 would make 1,228,800, so
  // the third is refused although its own size is under the bound for one body.
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(third.ClosedWithin(5s));
  // A chunked body counts as it grows.
  Sock chunked(server.Port());
  ASSERT_TRUE(chunked.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           fmt::format("{:x}\r\n", half.size()) + half + "\r\n"));
  auto c = chunked.ReadReply(5s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 503);
  EXPECT_LE(server.BufferedBodyBytes(), o.maxBufferedBodyBytes);

  // One finishes and is answered; both go, and the budget is whole again.
  ASSERT_TRUE(held[0]->Send(half));
  auto done = held[0]->ReadReply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "409600");
  // One connection has been answered and the other is dropped in the middle of its body; the share
  // of the unfinished one has to come back too.
  held.clear();
  for (int i = 0; i < 300 && server.BufferedBodyBytes() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.BufferedBodyBytes(), 0u);
  auto again = testing::HttpPost(server.Port(), "/", std::string(400 * 1024, 'a'), "text/plain");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->body, "409600");
}

// ---- the client's going away, the deadline, and claiming an action ----

TEST(HttpRequestLife, AHandlerLearnsItsClientLeftAndCannotClaimAfterwards) {
  auto o = quick();
  // Later than the 15 s the handler waits at most, so it is not the write deadline that wakes the
  // handler.
  o.writeTimeout = 20s;
  HttpServer server(o);
  std::promise<std::pair<bool, bool>> seen;  // stopped, claimed
  server.Handle("GET", "/wait", [&](const HttpRequest& req, HttpResponse& res) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, req.ctx.stop, Clock::now() + 15s, [] { return false; });
    // The claim is tried only after the wait has ended, so it tests what is granted once the
    // client is gone, not what was granted before.
    seen.set_value({req.ctx.Stopped(), req.Claim()});
    text(res, "late");
  });
  std::atomic<int> claims{0};
  server.Handle("GET", "/claim", [&](const HttpRequest& req, HttpResponse& res) {
    // Called twice in one request: the count rises once, and the body shows whether the second
    // call was granted as well.
    if (req.Claim()) ++claims;
    text(res, req.Claim() ? "claimed" : "refused");  // a second claim holds as well
  });
  ASSERT_TRUE(server.Start());
  {
    Sock s(server.Port());
    ASSERT_TRUE(s.Send(get("/wait")));
    // Gives the request time to reach its handler, so that the client leaves while the handler is
    // already waiting.
    std::this_thread::sleep_for(200ms);
  }  // closed by the client
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the handler was not told its client left";
  auto [stopped, claimed] = f.get();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(claimed);
  auto r = testing::HttpGet(server.Port(), "/claim");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "claimed");
  EXPECT_EQ(claims, 1);
}

TEST(HttpRequestLife, PastItsDeadlineARequestClaimsNothingAndStartsNoHandler) {
  auto o = quick();
  o.writeTimeout = 300ms;
  HttpServer server(o);
  std::promise<bool> claimedLate;
  server.Handle("GET", "/slow", [&](const HttpRequest& req, HttpResponse& res) {
    // Sleeps on without looking at the stop token, so the claim comes about 300 ms after the
    // deadline whatever the server does.
    std::this_thread::sleep_for(600ms);
    claimedLate.set_value(req.Claim());
    text(res, "late");
  });
  ASSERT_TRUE(server.Start());
  auto cut = testing::Http(server.Port(), testing::HttpCall("GET", "/slow").Timeout(5s));
  // Both no answer and an answer with another status are accepted; only a 200 would mean that the
  // late body got through.
  EXPECT_FALSE(cut && cut->status == 200) << "answered past the write deadline";
  auto f = claimedLate.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());

  // A request whose deadline has passed by the time it is routed never runs.
  auto z = quick();
  // With no time allowed, the deadline has already passed when the request is routed.
  z.writeTimeout = 0ms;
  HttpServer zero(z);
  std::atomic<int> ran{0};
  zero.Handle("GET", "/x", [&](const HttpRequest&, HttpResponse& res) {
    ++ran;
    text(res, "ran");
  });
  ASSERT_TRUE(zero.Start());
  for (int i = 0; i < 5; ++i) (void)testing::Http(zero.Port(), testing::HttpCall("GET", "/x").Timeout(2s));
  // Leaves time for a handler that was started late to show up in the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ran, 0);
  // Requests that never ran must give back their places too, or they would use up the bound one by
  // one.
  for (int i = 0; i < 300 && zero.InFlight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zero.InFlight(), 0u);
}

// Handlers run each on a task of their own: many blocked ones hold none of the
// others, and the bound on requests in progress is what refuses.
TEST(HttpWorkers, EveryRequestRunsOnATaskOfItsOwn) {
  auto o = quick();
  // One more than the 79 handlers that get blocked, so exactly one place is left for the fast
  // call.
  o.maxInFlight = 80;
  HttpServer server(o);
  std::latch release(1);
  std::atomic<int> blocked{0};
  server.Handle("GET", "/block", [&](const HttpRequest&, HttpResponse& res) {
    ++blocked;
    release.wait();
    text(res, "released");
  });
  server.Handle("GET", "/fast", [](const HttpRequest&, HttpResponse& res) { text(res, "fast"); });
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<Sock>> blockers;
  for (int i = 0; i < 79; ++i) {
    blockers.push_back(std::make_unique<Sock>(server.Port()));
    ASSERT_TRUE(blockers.back()->Send(get("/block")));
  }
  // Waits up to 10 s for all 79 to be inside their handlers; that they get there at all shows that
  // none waits for another to finish.
  for (int i = 0; i < 1000 && blocked < 79; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 79);
  auto fast = testing::Http(server.Port(), testing::HttpCall("GET", "/fast").Timeout(3s));
  ASSERT_TRUE(fast) << fast.error().Text();
  EXPECT_EQ(fast->body, "fast");
  release.count_down();
  for (auto& b : blockers) {
    auto r = b->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

// ---- descriptor limit ----

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  // Keeps the limits as they were. They belong to the whole process, so the end of the test puts
  // them back for the tests that follow.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit lowered = lim;
  // The soft limit may not exceed the hard one, so where the hard limit is below 256 the hard
  // limit is used.
  lowered.rlim_cur = std::min<rlim_t>(lim.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().Text();
  // The returned number is checked first, and then the limit is read back from the kernel, so a
  // function that only reported the change would fail.
  EXPECT_EQ(*raised, lim.rlim_max);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
}

}  // namespace
}  // namespace ordanix::http
