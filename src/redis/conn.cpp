#include "redis/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ordanix::redis {
namespace {

using std::chrono::milliseconds;

// With a stop token that can fire, waits are cut into slices so that a stop is
// seen soon; without one a single poll covers the whole wait.
constexpr milliseconds kStopSlice{20};

// One client context for every TLS connection. The server's certificate is not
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

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
  }
  return out;
}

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

Conn::Conn(ConnOptions opt) : opt_(std::move(opt)), reader_(redisReaderCreate()) {}

Conn::~Conn() {
  if (ssl_) {
    // A close alert only: never wait for the peer's answer on the way out.
    if (!broken_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
  if (reader_) redisReaderFree(reader_);
}

IoError Conn::ioError(const char* op, const std::string& what) const {
  return IoError{Error(std::string(op) + " tcp " + opt_.addr + ": " + what), true};
}

IoResult<void> Conn::waitFor(short events, Clock::time_point until, const Ctx& ctx, const char* op) {
  until = ctx.Bound(until);
  for (;;) {
    if (ctx.Stopped()) return std::unexpected(IoError{ctx.Why(), false});
    auto now = Clock::now();
    if (now >= until) {
      if (ctx.Expired()) return std::unexpected(IoError{ctx.Why(), false});
      return std::unexpected(ioError(op, "i/o timeout"));
    }
    auto left = std::chrono::ceil<milliseconds>(until - now);
    if (ctx.stop.stop_possible()) left = std::min(left, kStopSlice);
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ioError(op, std::strerror(errno)));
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

  IoError last = ioError("dial", "no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ioError("dial", std::string("socket: ") + std::strerror(errno));
      continue;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    // A signal during a non-blocking connect leaves it under way, as EINPROGRESS does.
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno != EINPROGRESS && errno != EINTR) {
      last = ioError("dial", std::string("connect: ") + std::strerror(errno));
      continue;
    }
    if (rc < 0) {
      auto w = waitFor(POLLOUT, until, ctx, "dial");
      if (!w) {
        if (!w.error().network) return w;
        last = w.error();
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = ioError("dial", std::string("connect: ") + std::strerror(soerr));
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    if (opt_.tls) return handshake(until, ctx);
    return {};
  }
  return std::unexpected(last);
}

IoResult<void> Conn::handshake(Clock::time_point until, const Ctx& ctx) {
  SSL_CTX* tctx = tlsContext();
  if (!tctx || !(ssl_ = SSL_new(tctx))) return std::unexpected(ioError("tls", tlsErrorText()));
  SSL_set_fd(ssl_, fd_);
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
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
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
    return std::unexpected(ioError("write", std::strerror(errno)));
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
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(ioError("read", "EOF"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = waitFor(POLLIN, until, ctx, "read");
      if (!w) return std::unexpected(w.error());
      continue;
    }
    return std::unexpected(ioError("read", std::strerror(errno)));
  }
}

IoResult<Reply> Conn::readReply(Clock::time_point until, const Ctx& ctx) {
  for (;;) {
    void* obj = nullptr;
    if (redisReaderGetReply(reader_, &obj) != REDIS_OK)
      return std::unexpected(IoError{Error(std::string("redis protocol error: ") + reader_->errstr), false});
    if (obj) {
      Reply r = convert(static_cast<redisReply*>(obj));
      freeReplyObject(obj);
      return r;
    }
    char buf[16 * 1024];
    auto n = readSome(buf, sizeof buf, until, ctx);
    if (!n) return std::unexpected(n.error());
    if (redisReaderFeed(reader_, buf, *n) != REDIS_OK)
      return std::unexpected(IoError{Error(std::string("redis protocol error: ") + reader_->errstr), false});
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
  if (broken_ || fd_ < 0) return false;
  if (ssl_ && SSL_pending(ssl_) > 0) return false;
  pollfd p{fd_, POLLIN, 0};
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
