// The HTTP server: Boost.Beast over Boost.Asio, kept to this file.
//
// Built on Beast rather than Debian's cpp-httplib 0.11, which has no deadline per
// request, no hook on accepted sockets, a listen backlog of 5, an 8,192-byte
// request line compiled in, one worker per keep-alive connection and a task queue
// that drops jobs silently (and leaks their sockets).
//
// DESIGN: each I/O thread runs an I/O context of its own, and every connection
// lives on one of them, read with Beast's parser one async read at a time, so
// each read gets its own bound (the idle time-out before the first byte, then
// the smaller of the read time-out and the request's deadline), all kept by one
// lazily re-armed timer per connection. A complete request is routed on the I/O
// thread; a handler the owner marked quick runs there, every other one on a
// task of its own on the elastic executor, and the answer goes back to the
// connection's thread to be written. While the handler runs the connection
// waits for the socket to turn readable: an end of stream there means the
// client left, and the handler's Ctx is stopped. The registry of connections,
// with the time each became idle or started its headers, is what the
// connection bound acts on.
#include "http/http_server.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/http_text.h"
#include "runtime/executor.h"

namespace ordanix::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Server threads write to sockets that a client may have closed.
void serverThreadSetUp(const std::string& name) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string textResponse(int status, std::string_view reason, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

}  // namespace

// ---- headers, requests, query text ----

bool RequestLife::Claim(const Ctx& ctx) {
  if (ctx.Done()) return false;
  int expected = kPending;
  if (state_.compare_exchange_strong(expected, kClaimed)) return true;
  return expected == kClaimed;
}

void RequestLife::Abandon() {
  int expected = kPending;
  state_.compare_exchange_strong(expected, kAbandoned);
  cancel_.request_stop();
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (http::EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> HttpHeaders::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (http::EqualFold(k, name)) out.push_back(v);
  return out;
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return http::EqualFold(f.first, name); });
}

void HttpHeaders::Set(std::string name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return http::EqualFold(f.first, name); });
}

bool HttpRequest::HasParam(std::string_view name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& p) { return p.first == name; });
}

std::string HttpRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return "";
}

std::vector<std::string> HttpRequest::Params(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query)
    if (k == name) out.push_back(v);
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// ---- the server ----

namespace {

struct Route {
  std::string method;  // "" for any
  std::string path;
  bool prefix = false;
  HttpHandler handler;
};

}  // namespace

class Conn;

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o) : opt(std::move(o)) {}

  HttpServerOptions opt;
  std::vector<Route> routes;
  HttpHandler anyHandler;

  // One context per I/O thread, each run by that thread alone: a connection's
  // handlers never race, so no strand and no lock on the request path. The
  // acceptor lives on the first and deals connections out in turn.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t nextIoc = 0;  // used by the acceptor's thread only
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::vector<std::jthread> ioThreads;
  std::string handlerThreadName;  // outlives `runs`, which keeps a pointer to it
  std::unique_ptr<runtime::Executor> runs;  // one task per request
  std::stop_source stop;
  int port = 0;
  bool running = false;

  std::atomic<std::size_t> inFlight{0};
  std::atomic<std::size_t> bodyBytes{0};
  // Memory given back by connections since the last trim, and whether one is due.
  std::atomic<std::size_t> freedSinceTrim{0};
  std::atomic<bool> trimPending{false};

  // guards conns and every Conn's registry position
  mutable std::mutex connMu;
  std::list<std::weak_ptr<Conn>> conns;

  Status bindListener();
  void accept();
  void admit(tcp::socket socket);
  bool reserveBody(std::size_t n);
  void releaseBody(std::size_t n);
  // Counts `n` bytes a connection gave back; a large enough sum trims the heap
  // shortly after, so a burst of big requests does not stay resident.
  void freed(std::size_t n);
  // The handler for a request, or the status to answer without one.
  const HttpHandler* route(const std::string& method, const std::string& path, std::string& allow) const;
};

namespace {

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header a handler set must not split the answer: a CR or LF in it would let
// request text write headers of its own.
bool fieldOk(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!tokenChar(c)) return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

void handle(const HttpHandler& handler, const HttpRequest& req, HttpResponse& res) {
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    res = HttpResponse{};
    res.status = 500;
    res.SetContent(fmt::format("internal error: {}\n", e.what()), "text/plain; charset=utf-8");
  }
}

}  // namespace

// A request body as text, like Beast's string_body but without reserving the
// declared length up front: that reservation would come before the header
// block is checked against the body budget, so every request declaring a
// large body would cost its memory at once. The text grows as bytes come.
struct RequestBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 16 * 1024)));
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using RequestParser = bhttp::request_parser<RequestBody>;

// Body bytes a request holds against the server's budget; given back when the
// last holder goes (the connection while reading, the handler's task after).
struct BodyLease {
  BodyLease(HttpServer::Impl& s) : server(s) {}
  ~BodyLease();
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  bool Grow(std::size_t total);
  HttpServer::Impl& server;
  std::size_t bytes = 0;
};

// The final transfer coding of a request's Transfer-Encoding fields ("" when
// the last list has no element), and whether there was any such field.
std::pair<bool, std::string> finalTransferCoding(const RequestParser::value_type& msg) {
  bool any = false;
  std::string last;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view v = view(f.value());
    std::string lastOfField;
    while (true) {
      std::size_t comma = v.find(',');
      std::string_view item = http::TrimOws(v.substr(0, comma));
      item = http::TrimOws(item.substr(0, item.find(';')));
      if (!item.empty()) lastOfField = std::string(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
    last = lastOfField;
  }
  return {any, last};
}

// One client connection; every member is used on its context's thread only,
// apart from the atomics the connection bound reads and `pos` (under Impl::connMu).
class Conn : public std::enable_shared_from_this<Conn> {
  static constexpr std::size_t kReadChunk = 16 * 1024;
  // A buffer grown beyond this for one request is given back after it.
  static constexpr std::size_t kKeptBuffer = 64 * 1024;
  // Beast holds a field's name and value below 64 KiB each and waits for the
  // whole header block before it looks at a field: a longer field line is
  // refused as soon as it is seen, finished or not.
  static constexpr std::size_t kMaxFieldLine = 65000;
  using Clock = std::chrono::steady_clock;

 public:
  Conn(HttpServer::Impl& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                            : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    idleSince = Clock::now().time_since_epoch().count();
  }
  ~Conn() {
    unregister();
    server_.freed(buffer_.capacity());
  }

  // No request in progress, since when: what the connection bound evicts first.
  std::atomic<bool> idle{true};
  std::atomic<Clock::rep> idleSince{0};
  // Receiving a header block, since when: what it evicts next.
  std::atomic<bool> inHeaders{false};
  std::atomic<Clock::rep> headersSince{0};
  std::optional<std::list<std::weak_ptr<Conn>>::iterator> pos;

  void Begin() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

  // Safe from any thread.
  void CloseLater() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  // Every bound of the connection is one deadline checked by one timer. The
  // timer is re-armed only when a deadline comes earlier than it; a later one
  // is taken up when the timer fires, so a keep-alive request costs no timer
  // operation at all.
  void setDeadline(Clock::time_point at) {
    deadline_ = at;
    if (armed_ && at >= armedAt_) return;
    armed_ = true;
    armedAt_ = at;
    timer_.expires_at(at);  // cancels the wait in flight
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->onTimer(ec); });
  }

  void onTimer(beast::error_code ec) {
    if (ec == asio::error::operation_aborted || closed_) return;
    if (Clock::now() >= deadline_) return close();
    armedAt_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code e) { self->onTimer(e); });
  }

  void readRequest() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_.opt.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(server_.opt.maxBodyBytes);
    lease_.reset();
    started_ = false;
    headerChecked_ = false;
    scanned_ = 0;
    headerConsumed_ = 0;
    lineStart_ = std::string::npos;
    continueSent_ = false;
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBuffer) {
      server_.freed(buffer_.capacity());
      buffer_.shrink_to_fit();
    }
    if (buffer_.size() > 0) {  // the next request came with the last one
      startRequest();
      return parse();
    }
    setDeadline(Clock::now() + server_.opt.idleTimeout);
    readSome();
  }

  void startRequest() {
    started_ = true;
    auto now = Clock::now();
    headersSince = now.time_since_epoch().count();
    inHeaders = true;
    idle = false;
    requestDeadline_ = now + server_.opt.requestTimeout;
    headerDeadline_ = now + server_.opt.headerTimeout;
  }

  Clock::time_point nextReadBound() const {
    auto at = std::min(Clock::now() + server_.opt.readTimeout, requestDeadline_);
    return headerChecked_ ? at : std::min(at, headerDeadline_);
  }

  // One read from the socket, bounded on its own: Beast's message reads loop
  // until the header is complete, which would make the read time-out a bound on
  // the whole header instead of on each read.
  void readSome() {
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, std::size_t n) {
    if (closed_) return;
    buffer_.commit(n);
    if (!started_ && n > 0) startRequest();
    // A client that went away or ended its side: nothing to answer.
    if (ec) return close();
    parse();
  }

  // True when the header bytes so far hold a field line longer than Beast can
  // take. Scans each byte once; offsets count from the request's first byte,
  // as the parser may consume part of the block before it is complete.
  bool fieldLineTooLong() {
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    std::size_t end = headerConsumed_ + text.size();
    scanned_ = std::max(scanned_, headerConsumed_);
    for (; scanned_ < end; ++scanned_) {
      if (text[scanned_ - headerConsumed_] != '\n') continue;
      if (lineStart_ != std::string::npos && scanned_ - lineStart_ > kMaxFieldLine) return true;
      lineStart_ = scanned_ + 1;  // the request line is not a field: its bound is the block's
    }
    return lineStart_ != std::string::npos && end - lineStart_ > kMaxFieldLine;
  }

  void parse() {
    if (!headerChecked_ && fieldLineTooLong())
      return reject(431, "Request Header Fields Too Large", "request header field too large\n");
    beast::error_code ec;
    try {
      while (buffer_.size() > 0 && !parser_->is_done()) {
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!parser_->is_header_done()) headerConsumed_ += used;
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec || used == 0) break;
        if (parser_->is_header_done() && !headerChecked_) break;  // framing first, then the body
      }
    } catch (const std::length_error&) {
      // Beast keeps a field's name and value below 64 KiB and throws past that.
      return reject(431, "Request Header Fields Too Large", "request header field too large\n");
    } catch (const std::exception&) {
      return reject(400, "Bad Request", "malformed request\n");
    }
    if (ec == bhttp::error::header_limit) return reject(431, "Request Header Fields Too Large", "request header too large\n");
    if (ec == bhttp::error::body_limit) return reject(413, "Request Entity Too Large", "request body too large\n");
    if (ec) return reject(400, "Bad Request", "malformed request\n");
    if (parser_->is_header_done() && !headerChecked_) {
      if (!headerDone()) return;
      if (buffer_.size() > 0 && !parser_->is_done()) return parse();
    }
    if (parser_->is_header_done() && parser_->chunked() && !lease_->Grow(parser_->get().body().size()))
      return reject(503, "Service Unavailable", "too many request bodies in progress\n");
    if (parser_->is_done()) return dispatch();
    if (parser_->is_header_done() && !continueSent_ && http::EqualFold(view(parser_->get()[bhttp::field::expect]), "100-continue")) {
      continueSent_ = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec2, std::size_t) {
        if (self->closed_) return;
        if (ec2) return self->close();
        self->setDeadline(self->nextReadBound());
        self->readSome();
      });
      return;
    }
    setDeadline(nextReadBound());
    readSome();
  }

  // The header block is in: refuse framing that another reader could take
  // differently, and hold the body's bytes against the server's budget. False
  // when the request was refused.
  bool headerDone() {
    headerChecked_ = true;
    inHeaders = false;
    const auto& msg = parser_->get();
    // A coding other than chunked last leaves the body's end unknown; HTTP/1.0
    // has no transfer codings at all. Reading either as a body-less request
    // would take the body for the next request.
    auto [anyCoding, last] = finalTransferCoding(msg);
    if (anyCoding && (msg.version() < 11 || !http::EqualFold(last, "chunked"))) {
      reject(400, "Bad Request", "unsupported transfer encoding\n");
      return false;
    }
    lease_ = std::make_shared<BodyLease>(server_);
    // A known length is held whole from the start: it will come.
    std::size_t known = parser_->content_length() ? static_cast<std::size_t>(*parser_->content_length()) : 0;
    if (known > 0 && known <= server_.opt.maxBodyBytes && !lease_->Grow(known)) {
      reject(503, "Service Unavailable", "too many request bodies in progress\n");
      return false;
    }
    return true;
  }

  void dispatch() {
    auto msg = parser_->release();
    parser_.reset();

    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    req.remoteAddr = remote_;
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    req.rawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    req.query = ParseQuery(req.rawQuery);
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    version_ = req.version;
    auto writeDeadline = Clock::now() + server_.opt.writeTimeout;
    // From here the write deadline bounds the handler and the answer.
    setDeadline(writeDeadline);
    req.ctx = Ctx{writeDeadline, server_.stop.get_token()};

    auto path = PercentDecode(req.rawPath, false);
    if (!path || req.rawPath.empty() || req.rawPath[0] != '/') {
      keepAlive_ = false;
      HttpResponse bad;
      bad.status = 400;
      bad.SetContent("malformed request path\n", "text/plain; charset=utf-8");
      return write(std::move(bad));
    }
    req.path = std::move(*path);

    std::string allow;
    const HttpHandler* handler = server_.route(req.method, req.path, allow);
    if (!handler) {
      HttpResponse res;
      if (req.method == "OPTIONS" && !allow.empty()) {
        res.status = 204;
        res.headers.Set("Allow", allow + ", OPTIONS");
      } else if (!allow.empty()) {
        res.status = 405;
        res.headers.Set("Allow", allow);
        res.SetContent("method not allowed\n", "text/plain; charset=utf-8");
      } else {
        res.status = 404;
        res.SetContent("404 page not found\n", "text/plain; charset=utf-8");
      }
      return write(std::move(res));
    }
    if (server_.opt.runInline && server_.opt.runInline(req)) {
      // Known to be quick: a round trip through a task would cost more than the handler.
      HttpResponse res;
      handle(*handler, req, res);
      return write(std::move(res));
    }
    if (server_.inFlight.fetch_add(1) >= server_.opt.maxInFlight) {
      --server_.inFlight;
      return write(busy());
    }
    auto life = std::make_shared<RequestLife>();
    life_ = life;
    req.life = life;
    req.ctx.stop = life->Token();
    auto lease = std::move(lease_);
    auto task = [self = shared_from_this(), handler, req = std::move(req), lease]() mutable {
      HttpServer::Impl& s = self->server_;
      HttpResponse res;
      {
        // The server's stop ends the request too.
        std::stop_callback onStop(s.stop.get_token(), [&req] { req.life->Cancel(); });
        // A request past its deadline, or whose client left, gets no handler.
        if (!req.ctx.Done()) handle(*handler, req, res);
      }
      auto life = req.life;
      req = HttpRequest{};
      lease.reset();
      --s.inFlight;
      asio::post(self->socket_.get_executor(), [self, life, res = std::move(res)]() mutable {
        if (self->life_ == life) self->write(std::move(res));
      });
    };
    if (!server_.runs->Submit(std::move(task))) {
      --server_.inFlight;
      life_.reset();
      return write(busy());
    }
    watchPeer();
  }

  static HttpResponse busy() {
    HttpResponse res;
    res.status = 503;
    res.headers.Set("Retry-After", "1");
    res.SetContent("too many requests in progress\n", "text/plain; charset=utf-8");
    return res;
  }

  // While a handler runs: the socket turning readable with an end of stream
  // (or an error) means the client is gone, and the handler is told. Bytes of a
  // pipelined request are left for after the answer.
  void watchPeer() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // write() cancelled it and cleared watching_
      self->watching_ = false;
      if (ec || self->closed_ || !self->life_) return;
      char c;
      ssize_t n;
      do {
        n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return self->close();
      if (n < 0) self->watchPeer();
    });
  }

  // The status line and header block of an answer; false when the answer
  // cannot be sent (a body the status forbids, a broken header field).
  bool head(const HttpResponse& res, std::size_t bodySize) {
    int status = res.status;
    if (status < 100 || status > 999) return false;
    bool bodyless = status / 100 == 1 || status == 204 || status == 304;
    if (bodyless && bodySize > 0) return false;
    std::string& h = outHead_;
    h.clear();
    h += "HTTP/1.1 ";
    h += std::to_string(status);
    h += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    h.append(reason.data(), reason.size());
    h += "\r\n";
    for (const auto& [k, v] : res.headers.Fields()) {
      if (!fieldOk(k, v)) return false;
      // Framing and persistence are the server's, not the handler's.
      if (http::EqualFold(k, "Content-Length") || http::EqualFold(k, "Transfer-Encoding") || http::EqualFold(k, "Connection")) continue;
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    if (!keepAlive_) {
      h += "Connection: close\r\n";
    } else if (version_ == 10) {
      h += "Connection: keep-alive\r\n";
    }
    if (!bodyless) {
      h += "Content-Length: ";
      h += std::to_string(bodySize);
      h += "\r\n";
    }
    h += "\r\n";
    return true;
  }

  void write(HttpResponse res) {
    if (closed_) return;
    life_.reset();
    if (watching_) {
      // Only the peer watch is pending while a handler runs.
      watching_ = false;
      beast::error_code ec;
      socket_.cancel(ec);
    }
    for (const auto& v : res.headers.GetAll("Connection"))
      if (http::EqualFold(v, "close")) keepAlive_ = false;
    if (server_.stop.stop_requested()) keepAlive_ = false;
    if (!head(res, res.body.size())) return reject(500, "Internal Server Error", "the handler's answer cannot be sent\n");
    outBody_ = std::move(res.body);
    if (head_) outBody_.clear();
    std::array<asio::const_buffer, 2> bufs{asio::buffer(outHead_), asio::buffer(outBody_)};
    asio::async_write(socket_, bufs, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec || !self->keepAlive_) return self->close();
      if (self->outBody_.capacity() > kKeptBuffer) self->server_.freed(self->outBody_.capacity());
      self->outBody_ = std::string();
      self->markIdle();
      self->readRequest();
    });
  }

  // Answers and closes without reading the rest of the request. The sending
  // side is shut first and what the client still sends is read and dropped for
  // a moment, so the kernel does not answer it with a reset that would destroy
  // the answer before the client reads it.
  void reject(int status, const char* reason, const char* body) {
    if (closed_) return;
    life_.reset();
    parser_.reset();
    lease_.reset();
    inHeaders = false;
    idle = false;
    auto text = std::make_shared<std::string>(textResponse(status, reason, body));
    setDeadline(Clock::now() + std::chrono::seconds(2));
    asio::async_write(socket_, asio::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      beast::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->server_.freed(self->buffer_.capacity());
      self->buffer_ = beast::flat_buffer();
      self->drain(std::make_shared<std::array<char, 4096>>());
    });
  }

  void drain(std::shared_ptr<std::array<char, 4096>> scratch) {
    auto& buf = *scratch;
    socket_.async_read_some(asio::buffer(buf), [self = shared_from_this(), scratch = std::move(scratch)](beast::error_code ec, std::size_t) mutable {
      if (self->closed_) return;
      if (ec) return self->close();
      self->drain(std::move(scratch));
    });
  }

  void markIdle() {
    idleSince = Clock::now().time_since_epoch().count();
    idle = true;
  }
  void unregister();

  void close() {
    if (closed_) return;
    closed_ = true;
    // A handler still running for this connection will not be heard.
    if (auto life = std::exchange(life_, nullptr)) life->Abandon();
    inHeaders = false;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    lease_.reset();
    parser_.reset();
    unregister();
  }

  HttpServer::Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<BodyLease> lease_;
  std::shared_ptr<RequestLife> life_;  // the request whose handler runs
  std::string outHead_;
  std::string outBody_;
  std::string remote_;
  bool closed_ = false;
  bool started_ = false;
  bool headerChecked_ = false;
  std::size_t scanned_ = 0;     // header bytes looked at by fieldLineTooLong
  std::size_t headerConsumed_ = 0;  // header bytes the parser took while the block was unfinished
  std::size_t lineStart_ = 0;   // where the current field line starts (npos: in the request line)
  bool continueSent_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  bool watching_ = false;
  int version_ = 11;
  bool armed_ = false;
  Clock::time_point armedAt_{};
  Clock::time_point deadline_{};
  Clock::time_point requestDeadline_{};
  Clock::time_point headerDeadline_{};
};

BodyLease::~BodyLease() {
  if (bytes > 0) server.releaseBody(bytes);
}

bool BodyLease::Grow(std::size_t total) {
  if (total <= bytes) return true;
  // In steps, so a chunked body is not one budget operation per chunk.
  std::size_t want = std::min(std::max(total, bytes + 64 * 1024), std::max(total, server.opt.maxBodyBytes));
  if (!server.reserveBody(want - bytes)) return false;
  bytes = want;
  return true;
}

void Conn::unregister() {
  std::lock_guard lock(server_.connMu);
  if (pos) {
    server_.conns.erase(*pos);
    pos.reset();
  }
}

Status HttpServer::Impl::bindListener() {
  std::string addr = opt.host + ":" + std::to_string(opt.port);
  if (opt.port < 0 || opt.port > 65535)
    return Fail(fmt::format("listen tcp {}: address {}: invalid port", addr, opt.port), ErrorKind::kInvalidInput);

  int family = 0;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (opt.host.empty()) {
    // Every address: IPv6 with IPv4 mapped in, or IPv4 alone where there is no IPv6.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<std::uint16_t>(opt.port));
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(opt.port);
    int rc = getaddrinfo(opt.host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
      return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, opt.host, gai_strerror(rc)), ErrorKind::kInvalidInput);
    std::memcpy(&ss, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    family = found->ai_family;
    freeaddrinfo(found);
  }

  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && opt.host.empty() && errno == EAFNOSUPPORT) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    *in4 = sockaddr_in{};
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(static_cast<std::uint16_t>(opt.port));
    family = AF_INET;
    len = sizeof(sockaddr_in);
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Fail(ErrnoError(fmt::format("listen tcp {}: socket", addr), errno));
  // SO_REUSEADDR allows a quick restart; no SO_REUSEPORT, which would let a
  // second process share the port.
  int yes = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (family == AF_INET6 && opt.host.empty()) {
    int no = 0;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError(fmt::format("listen tcp {}: bind", addr), err));
  }
  if (listen(fd, opt.backlog) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError(fmt::format("listen tcp {}: listen", addr), err));
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  boost::system::error_code ec;
  acceptor = std::make_unique<tcp::acceptor>(*iocs.front());
  acceptor->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    acceptor.reset();
    return Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
  }
  return {};
}

void HttpServer::Impl::accept() {
  auto& next = *iocs[nextIoc++ % iocs.size()];
  acceptor->async_accept(next, [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or memory: the connection stays queued; try again
      // shortly instead of spinning on the same error.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        acceptRetry->expires_after(std::chrono::milliseconds(50));
        acceptRetry->async_wait([this](boost::system::error_code e) {
          if (!e) accept();
        });
        return;
      }
      return accept();
    }
    admit(std::move(socket));
    accept();
  });
}

void HttpServer::Impl::admit(tcp::socket socket) {
  std::shared_ptr<Conn> evict;
  std::vector<std::shared_ptr<Conn>> seen;  // released outside connMu: a last reference unregisters
  bool refuse = false;
  {
    std::lock_guard lock(connMu);
    if (conns.size() >= opt.maxConnections) {
      // The one idle longest, else the one longest in its headers (a client
      // trickling them in); a scan, since only a full server pays for it.
      std::list<std::weak_ptr<Conn>>::iterator best = conns.end(), slowest = conns.end();
      std::chrono::steady_clock::rep bestSince = 0, slowestSince = 0;
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        auto c = it->lock();
        if (!c) continue;
        if (c->idle) {
          auto since = c->idleSince.load();
          if (best == conns.end() || since < bestSince) {
            best = it;
            bestSince = since;
          }
        } else if (c->inHeaders) {
          auto since = c->headersSince.load();
          if (slowest == conns.end() || since < slowestSince) {
            slowest = it;
            slowestSince = since;
          }
        }
        seen.push_back(std::move(c));
      }
      if (best == conns.end()) best = slowest;
      if (best != conns.end()) {
        evict = best->lock();
        evict->pos.reset();
        conns.erase(best);
      }
      refuse = !evict;
    }
  }
  if (evict) evict->CloseLater();
  evict.reset();
  seen.clear();
  if (refuse) {
    // Every slot holds a request in progress: say so in one non-blocking send.
    static const std::string kBusy = textResponse(503, "Service Unavailable", "too many connections\n");
    (void)::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  auto conn = std::make_shared<Conn>(*this, std::move(socket));
  {
    std::lock_guard lock(connMu);
    conn->pos = conns.insert(conns.end(), conn);
  }
  conn->Begin();
}

bool HttpServer::Impl::reserveBody(std::size_t n) {
  std::size_t held = bodyBytes.load();
  do {
    if (held + n > opt.maxBufferedBodyBytes) return false;
  } while (!bodyBytes.compare_exchange_weak(held, held + n));
  return true;
}

void HttpServer::Impl::releaseBody(std::size_t n) {
  bodyBytes -= n;
  freed(n);
}

void HttpServer::Impl::freed(std::size_t n) {
  // Small amounts stay with the allocator's free lists, where the next request finds them.
  constexpr std::size_t kTrimAfter = 4u << 20;
  if (freedSinceTrim.fetch_add(n) + n < kTrimAfter || !runs || trimPending.exchange(true)) return;
  // Shortly after, so one trim covers a burst of closing connections.
  auto task = [this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    freedSinceTrim = 0;
    malloc_trim(0);
    trimPending = false;
  };
  if (!runs->Submit(task)) trimPending = false;
}

const HttpHandler* HttpServer::Impl::route(const std::string& method, const std::string& path,
                                           std::string& allow) const {
  auto methodMatches = [&](const Route& r) {
    return r.method.empty() || r.method == method || (method == "HEAD" && r.method == "GET");
  };
  auto addOne = [&](const std::string& m) {
    if (allow.find(m) != std::string::npos) return;
    allow += allow.empty() ? m : ", " + m;
  };
  auto addAllow = [&](const Route& r) {
    addOne(r.method.empty() ? "*" : r.method);
    if (r.method == "GET") addOne("HEAD");
  };
  // An exact route of the method itself comes before HEAD's fall-back to GET.
  const Route* best = nullptr;
  for (const auto& r : routes) {
    if (r.prefix || r.path != path) continue;
    if (r.method == method) return &r.handler;
    if (methodMatches(r) && !best) best = &r;
    addAllow(r);
  }
  if (best) return &best->handler;
  for (const auto& r : routes) {
    if (!r.prefix || path.compare(0, r.path.size(), r.path) != 0) continue;
    if (!methodMatches(r)) {
      addAllow(r);
      continue;
    }
    if (!best || r.path.size() > best->path.size()) best = &r;
  }
  if (best) return &best->handler;
  // A path of the server's own routes asked with another method: 405 with
  // Allow, not the catch-all.
  if (!allow.empty()) return nullptr;
  if (anyHandler) return &anyHandler;
  return nullptr;
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string method, std::string path, HttpHandler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void HttpServer::HandlePrefix(std::string method, std::string prefix, HttpHandler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

void HttpServer::HandleAny(HttpHandler handler) { impl_->anyHandler = std::move(handler); }

Status HttpServer::Start() {
  Impl& s = *impl_;
  if (s.running) return Fail("http server: already started");
  std::size_t n = std::max<std::size_t>(1, s.opt.ioThreads);
  for (std::size_t i = 0; i < n; ++i) s.iocs.push_back(std::make_unique<asio::io_context>(1));
  if (auto ok = s.bindListener(); !ok) {
    s.iocs.clear();
    return ok;
  }
  s.stop = std::stop_source();
  s.nextIoc = 0;
  s.handlerThreadName = s.opt.threadName + "-w";
  s.runs = std::make_unique<runtime::Executor>(
      runtime::ExecutorOptions{.idleTimeout = std::chrono::seconds(30), .threadName = s.handlerThreadName.c_str()});
  for (auto& ioc : s.iocs) s.work.push_back(asio::make_work_guard(*ioc));
  s.acceptRetry = std::make_unique<asio::steady_timer>(s.acceptor->get_executor());
  s.accept();
  for (auto& ioc : s.iocs)
    s.ioThreads.emplace_back([&s, c = ioc.get()] {
      serverThreadSetUp(s.opt.threadName);
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception&) {
          // A handler threw (out of memory): that connection is lost, the server goes on.
        }
      }
    });
  s.running = true;
  return {};
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  s.running = false;
  s.stop.request_stop();
  asio::post(s.acceptor->get_executor(), [&s] {
    boost::system::error_code ec;
    s.acceptor->close(ec);
    s.acceptRetry->cancel();
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard lock(s.connMu);
      for (auto& w : s.conns)
        if (auto c = w.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->CloseLater();
    open.clear();
  });
  s.runs->Stop();  // waits for the running handlers; they end through their Ctx
  s.work.clear();
  for (auto& ioc : s.iocs) ioc->stop();
  s.ioThreads.clear();
  s.runs.reset();
  s.acceptRetry.reset();
  s.acceptor.reset();
  // Destroys the answers still posted and with them the connections they hold.
  // The acceptor's context first: an accept in flight holds a socket of another.
  for (auto& ioc : s.iocs) ioc.reset();
  s.iocs.clear();
  s.port = 0;
}

int HttpServer::Port() const { return impl_->port; }

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(impl_->connMu);
  return impl_->conns.size();
}

std::size_t HttpServer::InFlight() const { return impl_->inFlight.load(); }

std::size_t HttpServer::BufferedBodyBytes() const { return impl_->bodyBytes.load(); }

}  // namespace ordanix::http
