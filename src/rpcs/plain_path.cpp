// The plain-http path of the RPC loops: a call to a numeric address over plain
// http runs here, on the loop's epoll set beside libcurl's transfers, through
// the same phases and bounds (dial, upload, header wait; the whole-call bound
// and the reply cap), with the loop's own kept connections per origin.
//
// A socket stays in the epoll set for reading from its dial to its close;
// writing is watched only while the socket is full. A kept connection that
// shows an event is closed: its peer hung up (or sent what nobody asked for).
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "rpcs/loop_parts.h"
#include "runtime/net.h"

namespace ordanix::rpcs {
using namespace loops;  // the loop's own parts

void RpcLoops::Loop::Watch(int fd, uint32_t events) {
  auto& f = Fd(fd);
  if (f.registered == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  const int rc = epoll_ctl(epfd, f.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  f.registered = rc == 0 ? events : 0;  // a socket left out is still seen at its bound
}

void RpcLoops::Loop::StartPlain(Transfer& t) {
  PlainExchange& x = *t.plainX;
  x.head.clear();
  x.sent = 0;
  wire::AppendRequestHead(x.head, x.target, t.payload.size());
  x.reader.Reset();
  t.reply.clear();
  const int kept = t.pool->options.reuse && !x.retried ? TakePlainIdle(t.Origin()) : -1;
  if (kept >= 0) {
    x.fd = kept;
    x.reused = true;
    Fd(kept).plain = &t;
    t.connected = t.ready = true;
    Enter(t, Phase::kUpload, &uploadList, Clock::now() + kUploadTimeout);
    (void)PlainSend(t);  // what follows comes with the socket's events
    return;
  }
  x.reused = false;
  t.dialStarted = true;
  t.dialDeadline = Clock::now() + t.dialTimeout;
  Enter(t, Phase::kDial, DialList(t.dialTimeout), t.dialDeadline);
  const auto* sa = reinterpret_cast<const sockaddr*>(&x.target.addr);
  t.peer = Describe(sa);
  auto fd = net::StartDial(sa, x.target.addrLen, sa->sa_family);
  if (!fd) {
    const auto& e = fd.error();
    return PlainFail(t, e.stage == net::DialError::Stage::kSocket
                            ? fmt::format("connect to {}: socket: {}", t.peer, ErrnoText(e.err))
                            : fmt::format("connect to {} failed: {}", t.peer, ErrnoText(e.err)));
  }
  net::SetStreamOptions(fd->Get(), 15);
  x.fd = fd->Release();
  auto& f = Fd(x.fd);
  f = FdState{};
  f.ours = true;
  f.plain = &t;
  Watch(x.fd, EPOLLIN | EPOLLOUT);
}

void RpcLoops::Loop::PlainEvent(Transfer& t, uint32_t events) {
  PlainExchange& x = *t.plainX;
  if (t.phase == Phase::kDial) {
    if (const int err = net::DialOutcome(x.fd); err != 0) {
      return PlainFail(t, fmt::format("connect to {} failed: {}", t.peer, ErrnoText(err)));
    }
    if (!HasPeer(x.fd)) return;  // not yet: woken for nothing
    t.connected = t.ready = true;
    t.fd = x.fd;
    Enter(t, Phase::kUpload, &uploadList, Clock::now() + kUploadTimeout);
    (void)PlainSend(t);
    return;
  }
  if (t.phase == Phase::kUpload && (events & EPOLLOUT) && !PlainSend(t)) return;
  // A peer may answer (or close) before it took the whole request.
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) PlainRead(t);
}

// False when the call ended (or went to a new connection) meanwhile.
bool RpcLoops::Loop::PlainSend(Transfer& t) {
  PlainExchange& x = *t.plainX;
  const size_t total = x.head.size() + t.payload.size();
  while (x.sent < total) {
    std::array<iovec, 2> iov{};
    size_t n = 0;
    if (x.sent < x.head.size()) {
      iov[n++] = iovec{x.head.data() + x.sent, x.head.size() - x.sent};
      if (!t.payload.empty()) iov[n++] = iovec{const_cast<char*>(t.payload.data()), t.payload.size()};
    } else {
      const size_t at = x.sent - x.head.size();
      iov[n++] = iovec{const_cast<char*>(t.payload.data()) + at, t.payload.size() - at};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    const ssize_t wrote = ::sendmsg(x.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Watch(x.fd, EPOLLIN | EPOLLOUT);
        return true;
      }
      PlainRetryOrFail(t, fmt::format("send failure: {}", ErrnoText(errno)));
      return false;
    }
    x.sent += static_cast<size_t>(wrote);
  }
  Watch(x.fd, EPOLLIN);
  Enter(t, Phase::kHeaders, &headerList, Clock::now() + kResponseHeaderTimeout);
  return true;
}

void RpcLoops::Loop::PlainRead(Transfer& t) {
  PlainExchange& x = *t.plainX;
  if (readBuf.empty()) readBuf.resize(16u << 10);
  ssize_t n;
  do {
    n = ::recv(x.fd, readBuf.data(), readBuf.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    return PlainRetryOrFail(t, fmt::format("recv failure: {}", ErrnoText(errno)));
  }
  if (n == 0) {
    if (!x.reader.Started()) return PlainRetryOrFail(t, "empty reply from the server");
    if (auto st = x.reader.Closed(); !st) return PlainFail(t, st.error().Text(), st.error().Kind());
    return PlainDone(t);
  }
  const bool hadHeaders = x.reader.HeadersDone();
  // Head bytes count too: an upper bound of what this read can add to the reply.
  if (!ChargeReply(t, t.reply.size() + static_cast<size_t>(n))) return PlainFail(t, OverBudgetText());
  if (auto st = x.reader.Feed(std::string_view(readBuf.data(), static_cast<size_t>(n)), t.reply); !st) {
    return PlainFail(t, st.error().Text(), st.error().Kind());
  }
  if (!hadHeaders && x.reader.HeadersDone()) {
    t.headersDone = true;
    Enter(t, Phase::kDone, nullptr, {});
  }
  if (x.reader.Done()) PlainDone(t);
}

// A kept connection the peer closed meanwhile fails before any reply: the
// request goes once more, on a new connection, as libcurl does.
void RpcLoops::Loop::PlainRetryOrFail(Transfer& t, std::string detail) {
  PlainExchange& x = *t.plainX;
  if (!x.reused || x.retried || x.reader.Started()) return PlainFail(t, std::move(detail));
  ClosePlain(x.fd);
  x.fd = -1;
  x.retried = true;
  StartPlain(t);
}

void RpcLoops::Loop::PlainFail(Transfer& t, std::string detail, ErrorKind kind) {
  if (t.plainX->fd >= 0) ClosePlain(t.plainX->fd);
  t.plainX->fd = -1;
  auto owned = Unlink(t);
  const std::string url = owned->url;
  Finish(std::move(owned), Fail(fmt::format("Post \"{}\": {}", url, detail), kind));
}

void RpcLoops::Loop::PlainDone(Transfer& t) {
  PlainExchange& x = *t.plainX;
  const int fd = std::exchange(x.fd, -1);
  Fd(fd).plain = nullptr;
  // A reply may come before the whole request went out: that connection is done.
  const bool whole = x.sent == x.head.size() + t.payload.size();
  const bool kept = t.pool->options.reuse && whole && x.reader.KeepAlive() && KeepPlain(fd, t.Origin());
  if (!kept) ClosePlain(fd);
  if (kept && owner) NoteIdle(t.Origin());
  auto owned = Unlink(t);
  const long status = x.reader.StatusCode();
  if (status < 200 || status > 299) {
    const std::string url = owned->url;
    return Finish(std::move(owned), Fail(fmt::format("Post \"{}\": HTTP status {}", url, status)));
  }
  std::string reply = std::move(owned->reply);
  Finish(std::move(owned), std::move(reply));
}

int RpcLoops::Loop::TakePlainIdle(std::string_view origin) {
  auto it = plainIdle.find(origin);
  if (it == plainIdle.end() || it->second.empty()) return -1;
  const int fd = it->second.back();
  it->second.pop_back();
  --plainIdleCount;
  auto& f = Fd(fd);
  f.idle = false;
  f.idleOrigin.clear();
  return fd;
}

bool RpcLoops::Loop::KeepPlain(int fd, std::string_view origin) {
  if (plainIdleCount >= static_cast<size_t>(maxConnects)) return false;
  auto it = plainIdle.find(origin);
  if (it == plainIdle.end()) {
    if (plainIdle.size() >= 4096) return false;  // a port scan: many origins, each once
    it = plainIdle.emplace(std::string(origin), std::vector<int>()).first;
  }
  it->second.push_back(fd);
  ++plainIdleCount;
  auto& f = Fd(fd);
  f.idle = true;
  f.idleOrigin.assign(origin);
  return true;
}

void RpcLoops::Loop::DropPlainIdle(int fd) {
  if (auto it = plainIdle.find(Fd(fd).idleOrigin); it != plainIdle.end()) {
    auto& kept = it->second;
    if (auto at = std::find(kept.begin(), kept.end(), fd); at != kept.end()) {
      kept.erase(at);
      --plainIdleCount;
    }
  }
  ClosePlain(fd);
}

void RpcLoops::Loop::ClosePlain(int fd) {
  Fd(fd) = FdState{};
  ::close(fd);  // leaves the epoll set with it
}

namespace loops {
namespace {

class PlainWire final : public WirePath {
 public:
  void Start(Loop& l, Transfer& t) const override {
    if (const auto bound = t.pool->options.callTimeout; bound.count() > 0) {
      l.CallList(bound)->Append(t, Clock::now() + bound);
    }
    l.StartPlain(t);
  }

  // The loop moves its own calls from one phase to the next.
  bool Sent(const Transfer&) const override { return false; }

  nfds_t Pending(Loop& l, const Transfer& t, std::array<pollfd, 2>& p) const override {
    const int s = t.plainX->fd;
    if (s < 0) return 0;
    const bool out = t.phase == Phase::kDial || (l.Fd(s).registered & EPOLLOUT);
    p[0] = pollfd{s, static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0};
    return 1;
  }

  void TimedOut(Loop& l, Transfer& t, std::string why) const override {
    l.PlainFail(t, std::move(why), ErrorKind::kTimeout);
  }

  void Abandon(Loop& l, Transfer& t) const override {
    if (t.plainX->fd < 0) return;
    l.ClosePlain(t.plainX->fd);
    t.plainX->fd = -1;
  }
};

}  // namespace

const WirePath& PlainPath() {
  static const PlainWire path;
  return path;
}

}  // namespace loops

}  // namespace ordanix::rpcs
