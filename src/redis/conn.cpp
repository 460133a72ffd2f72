// The Redis connection: the dial (shared with the RPC transports), TLS, and the
// exchange of commands and replies under the read and write time-outs. Replies
// are built straight into Reply values by our own builders for the protocol
// reader, which also hold each reply to kMaxReplyBytes and kMaxReplyElements.
#include "redis/conn.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace ordanix::redis {
namespace {

using std::chrono::milliseconds;

// With a stop token that can fire, waits are cut into slices so that a stop is
// seen soon; without one a single poll covers the whole wait.
constexpr milliseconds kStopSlice{20};

// One client context for every TLS connection of the process (a library-wide
// cache of OpenSSL's set-up, holding no state of any part). The server's certificate is not
// checked: the setting that turns TLS on asks for exactly that.
SSL_CTX* tlsContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    return c;
  }();
  return ctx;
}

std::string tlsErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Reply builders for the protocol reader: they build our Reply values in place
// (no second tree to copy from) and count elements, so that an array's declared
// length is refused before its elements arrive. The reader frees only the root
// (freeObject); children live inside their parent's elements.
ReplyBudget* budgetOf(const redisReadTask* task) { return static_cast<ReplyBudget*>(task->privdata); }

// Places `value` where the task says: a new root, or the next element of the
// parent array. Null (which the reader reports as out of memory) when the
// element does not fit the slot its parent declared.
void* place(const redisReadTask* task, Reply&& value) {
  if (!task->parent) return new (std::nothrow) Reply(std::move(value));
  auto* parent = static_cast<Reply*>(task->parent->obj);
  // Elements arrive in order and the parent reserved its declared count, so
  // the address handed back (the parent of any nested array) stays valid.
  if (!parent || task->idx < 0 || static_cast<size_t>(task->idx) != parent->elements.size() ||
      parent->elements.size() >= parent->elements.capacity())
    return nullptr;
  parent->elements.push_back(std::move(value));
  return &parent->elements.back();
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  Reply r;
  r.type = task->type == REDIS_REPLY_ERROR    ? Reply::Type::Error
           : task->type == REDIS_REPLY_STATUS ? Reply::Type::Status
                                              : Reply::Type::String;
  r.str.assign(str, len);
  return place(task, std::move(r));
}

void* createArray(const redisReadTask* task, int elements) {
  ReplyBudget* budget = budgetOf(task);
  if (!budget) return nullptr;
  if (!task->parent) budget->elements = 1;  // a new reply starts
  // The reader refuses negative lengths itself; the check keeps the sum sound.
  if (elements < 0 || elements > kMaxReplyElements - budget->elements) {
    budget->over = "reply exceeds " + std::to_string(kMaxReplyElements) + " elements";
    return nullptr;
  }
  budget->elements += elements;
  Reply r;
  r.type = Reply::Type::Array;
  r.elements.reserve(static_cast<size_t>(elements));
  return place(task, std::move(r));
}

void* createInteger(const redisReadTask* task, long long value) {
  Reply r;
  r.type = Reply::Type::Integer;
  r.integer = value;
  return place(task, std::move(r));
}

void* createNil(const redisReadTask* task) { return place(task, Reply{}); }

void freeObject(void* obj) { delete static_cast<Reply*>(obj); }

redisReplyObjectFunctions kBuilders = {createString, createArray, createInteger, createNil, freeObject};

bool appendCommand(std::string& out, const Args& cmd) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(cmd.size());
  lens.reserve(cmd.size());
  for (const auto& a : cmd) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* formatted = nullptr;
  int n = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (n < 0 || !formatted) return false;
  out.append(formatted, static_cast<size_t>(n));
  redisFreeCommand(formatted);
  return true;
}

}  // namespace

bool SplitAddr(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size()) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(addr.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || p <= 0 || p > 65535) return false;
  port = static_cast<int>(p);
  return true;
}

Conn::Conn(ConnOptions opt) : opt_(std::move(opt)), reader_(redisReaderCreateWithFunctions(&kBuilders)) {
  if (reader_) reader_->privdata = &budget_;
}

Conn::~Conn() {
  if (ssl_) {
    // A close alert only: never wait for the peer's answer on the way out.
    if (!broken_) (void)SSL_shutdown(ssl_);  // best effort; the socket closes next
    SSL_free(ssl_);
  }
  if (reader_) redisReaderFree(reader_);
  // A connection given up on (a request that timed out, a failed write) may
  // still hold unsent commands: a plain close lets the kernel deliver them once
  // the network is back, so a lock request nobody waits for any more would be
  // set seconds later. Reset it instead, discarding them.
  if (broken_ && fd_) {
    const linger reset{1, 0};
    (void)::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
}

IoError Conn::ioError(const char* op, const std::string& what) const {
  return IoError{Error(std::string(op) + " tcp " + opt_.addr + ": " + what), true};
}

IoError Conn::protocolError(const std::string& what) const {
  return IoError{Error("redis protocol error: " + what), false};
}

IoResult<void> Conn::checkTime(Clock::time_point until, const Ctx& ctx, const char* op) const {
  if (ctx.Stopped()) return std::unexpected(IoError{ctx.Why(), false});
  if (Clock::now() < ctx.Bound(until)) return {};
  if (ctx.Expired()) return std::unexpected(IoError{ctx.Why(), false});
  return std::unexpected(ioError(op, "i/o timeout"));
}

IoResult<void> Conn::waitFor(short events, Clock::time_point until, const Ctx& ctx, const char* op) {
  until = ctx.Bound(until);
  for (;;) {
    if (auto t = checkTime(until, ctx, op); !t) return t;
    auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    if (ctx.stop.stop_possible()) left = std::min(left, kStopSlice);
    pollfd p{fd_.Get(), events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ioError(op, ErrnoText(errno)));
    }
    if (n > 0) return {};
  }
}

IoResult<void> Conn::connect(const Ctx& ctx) {
  std::string host;
  int port = 0;
  if (!SplitAddr(opt_.addr, host, port))
    return std::unexpected(IoError{Error("invalid redis address: " + opt_.addr), false});
  auto until = ctx.Bound(Clock::now() + opt_.dialTimeout);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai;
  for (;;) {
    gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (gai != EAI_AGAIN || Clock::now() + milliseconds(50) >= until) break;
    ::poll(nullptr, 0, 50);
  }
  if (gai != 0) return std::unexpected(ioError("dial", std::string("lookup ") + host + ": " + gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);

  const Ctx dialCtx = ctx.Narrowed(until);
  IoError last = ioError("dial", "no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto fd = net::StartDial(ai->ai_addr, ai->ai_addrlen, ai->ai_family, ai->ai_protocol);
    if (!fd) {
      const char* stage = fd.error().stage == net::DialError::Stage::kSocket ? "socket: " : "connect: ";
      last = ioError("dial", stage + ErrnoText(fd.error().err));
      continue;
    }
    if (auto done = net::FinishDial(fd->Get(), dialCtx, kStopSlice); !done) {
      switch (done.error().stage) {
        case net::DialError::Stage::kStopped:
          return std::unexpected(IoError{ctx.Why(), false});
        case net::DialError::Stage::kTimeout:
          if (ctx.Done()) return std::unexpected(IoError{ctx.Why(), false});
          last = ioError("dial", "i/o timeout");
          break;
        case net::DialError::Stage::kPoll:
          last = ioError("dial", ErrnoText(done.error().err));
          break;
        default:
          last = ioError("dial", "connect: " + ErrnoText(done.error().err));
      }
      continue;
    }
    net::SetStreamOptions(fd->Get());
    fd_ = std::move(*fd);
    if (opt_.tls) return handshake(until, ctx);
    return {};
  }
  return std::unexpected(last);
}

IoResult<void> Conn::handshake(Clock::time_point until, const Ctx& ctx) {
  SSL_CTX* tctx = tlsContext();
  if (!tctx || !(ssl_ = SSL_new(tctx))) return std::unexpected(ioError("tls", tlsErrorText()));
  SSL_set_fd(ssl_, fd_.Get());
  std::string host;
  int port = 0;
  SplitAddr(opt_.addr, host, port);
  in6_addr probe{};
  if (inet_pton(AF_INET, host.c_str(), &probe) != 1 && inet_pton(AF_INET6, host.c_str(), &probe) != 1)
    SSL_set_tlsext_host_name(ssl_, host.c_str());
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      auto w = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, ctx, "tls handshake");
      if (!w) return w;
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    broken_ = true;
    return std::unexpected(ioError("tls handshake", tlsErrorText()));
  }
}

IoResult<std::unique_ptr<Conn>> Conn::Dial(const ConnOptions& opt, const Ctx& ctx) {
  std::unique_ptr<Conn> c(new Conn(opt));
  if (!c->reader_) return std::unexpected(IoError{Error("redis reader: out of memory"), false});
  if (auto ok = c->connect(ctx); !ok) {
    c->broken_ = true;
    return std::unexpected(ok.error());
  }
  std::vector<Args> hello;
  if (!opt.password.empty()) {
    if (opt.user.empty())
      hello.push_back({"AUTH", opt.password});
    else
      hello.push_back({"AUTH", opt.user, opt.password});
  }
  if (opt.db != 0) hello.push_back({"SELECT", std::to_string(opt.db)});
  if (hello.empty()) return c;
  auto replies = c->RoundTrip(hello, ctx);
  if (!replies) return std::unexpected(replies.error());
  for (const auto& r : *replies) {
    // An error reply here (a wrong password, a missing database) is final: a new
    // connection would get the same answer.
    if (r.IsError()) return std::unexpected(IoError{Error(r.str), false});
  }
  return c;
}

IoResult<void> Conn::writeAll(const std::string& data, const Ctx& ctx) {
  auto until = Clock::now() + opt_.writeTimeout;
  size_t off = 0;
  while (off < data.size()) {
    // A peer that keeps taking bytes never makes us wait, so the bound is checked here too.
    if (auto t = checkTime(until, ctx, "write"); !t) return t;
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_write(ssl_, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 30)));
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto w = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, ctx, "write");
        if (!w) return w;
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      return std::unexpected(ioError("write", tlsErrorText()));
    }
    ssize_t n = ::send(fd_.Get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = waitFor(POLLOUT, until, ctx, "write");
      if (!w) return w;
      continue;
    }
    return std::unexpected(ioError("write", ErrnoText(errno)));
  }
  return {};
}

IoResult<size_t> Conn::readSome(char* buf, size_t len, Clock::time_point until, const Ctx& ctx) {
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, static_cast<int>(len));
      if (n > 0) return static_cast<size_t>(n);
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto w = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, ctx, "read");
        if (!w) return std::unexpected(w.error());
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && n == 0))
        return std::unexpected(ioError("read", "EOF"));
      if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      return std::unexpected(ioError("read", tlsErrorText()));
    }
    ssize_t n = ::recv(fd_.Get(), buf, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(ioError("read", "EOF"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = waitFor(POLLIN, until, ctx, "read");
      if (!w) return std::unexpected(w.error());
      continue;
    }
    return std::unexpected(ioError("read", ErrnoText(errno)));
  }
}

// While the reader waits for the body of a bulk string, its length line is in
// view (the reader's buffer and task stack are public in hiredis 0.14): a
// declared length over the bound is refused before any of the body arrives.
bool Conn::bulkTooLarge() const {
  const redisReader* r = reader_;
  if (r->ridx < 0 || r->rstack[r->ridx].type != REDIS_REPLY_STRING || r->pos >= r->len) return false;
  const char* p = r->buf + r->pos;
  const char* end = r->buf + r->len;
  const char* nl = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
  if (!nl || p == nl || *p == '-') return false;  // no full line yet, or a nil
  size_t declared = 0;
  for (const char* c = p; c < nl; ++c) {
    if (*c < '0' || *c > '9') return false;  // malformed: the reader reports it
    declared = declared * 10 + static_cast<size_t>(*c - '0');
    if (declared > kMaxReplyBytes) return true;
  }
  // Bytes of this reply already taken by the reader, plus the line and the body.
  const size_t consumed = fed_ - (r->len - r->pos);
  return consumed + static_cast<size_t>(nl - p) + 2 + declared + 2 > kMaxReplyBytes;
}

IoResult<Reply> Conn::readReply(Clock::time_point until, const Ctx& ctx) {
  const std::string tooLarge = "reply exceeds " + std::to_string(kMaxReplyBytes) + " bytes";
  for (;;) {
    void* obj = nullptr;
    budget_.over.clear();
    if (redisReaderGetReply(reader_, &obj) != REDIS_OK)
      return std::unexpected(protocolError(budget_.over.empty() ? reader_->errstr : budget_.over));
    if (obj) {
      std::unique_ptr<Reply> r(static_cast<Reply*>(obj));
      fed_ = reader_->len - reader_->pos;  // what is left belongs to the next reply
      return std::move(*r);
    }
    if (bulkTooLarge()) return std::unexpected(protocolError(tooLarge));
    // A sender that never pauses never makes readSome wait, so the bound is checked on every pass.
    if (auto t = checkTime(until, ctx, "read"); !t) return std::unexpected(t.error());
    char buf[16 * 1024];
    auto n = readSome(buf, sizeof buf, until, ctx);
    if (!n) return std::unexpected(n.error());
    if (*n > kMaxReplyBytes - fed_) return std::unexpected(protocolError(tooLarge));
    fed_ += *n;
    if (redisReaderFeed(reader_, buf, *n) != REDIS_OK) return std::unexpected(protocolError(reader_->errstr));
  }
}

IoResult<std::vector<Reply>> Conn::RoundTrip(std::span<const Args> cmds, const Ctx& ctx) {
  if (broken_) return std::unexpected(IoError{Error("redis: connection is closed"), true});
  std::string out;
  for (const auto& c : cmds) {
    if (!appendCommand(out, c)) return std::unexpected(IoError{Error("redis: cannot format command"), false});
  }
  if (auto w = writeAll(out, ctx); !w) {
    broken_ = true;
    return std::unexpected(w.error());
  }
  auto until = Clock::now() + opt_.readTimeout;
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto r = readReply(until, ctx);
    if (!r) {
      broken_ = true;
      return std::unexpected(r.error());
    }
    replies.push_back(std::move(*r));
  }
  return replies;
}

IoResult<Reply> Conn::Do(const Args& cmd, const Ctx& ctx) {
  auto r = RoundTrip(std::span<const Args>(&cmd, 1), ctx);
  if (!r) return std::unexpected(r.error());
  return std::move(r->front());
}

bool Conn::IdleHealthy() {
  if (broken_ || !fd_) return false;
  if (ssl_ && SSL_pending(ssl_) > 0) return false;
  pollfd p{fd_.Get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return true;
  if (!ssl_) return false;
  // TLS 1.3 servers send session tickets after the handshake: bytes to read
  // that are no reply. Let the TLS layer take them; only application data or
  // the end of the stream make the connection unusable.
  char byte;
  for (;;) {
    ERR_clear_error();
    int r = SSL_peek(ssl_, &byte, 1);
    if (r > 0) return false;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
    if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    broken_ = true;
    return false;
  }
}

}  // namespace ordanix::redis
