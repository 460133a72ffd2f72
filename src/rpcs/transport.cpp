// The RPC transports on libcurl event loops.
//
// DESIGN. Each loop owns one multi handle and an epoll set and drives it with
// curl_multi_socket_action: curl names the sockets it waits on and its next
// timer, epoll says which socket is ready, and only the transfers on that socket
// run. A pass thus costs what happened, not what is in flight. Asynchronous calls
// arrive through a queue and an eventfd; a blocking call runs the same loop code
// on its caller's thread with a multi handle of that thread's own.
//
// libcurl has no bound for the dial alone (its connect timeout also covers TLS)
// and none for sending the request or for the header wait, so each transfer goes
// through phases, each with its own bound, seen as they happen:
//  - dial: from the first open-socket callback of the call (several addresses of
//    one name share it) until the socket has a peer; libcurl runs the
//    non-blocking connect itself on the socket made here, so the loop never
//    waits inside a callback;
//  - TLS handshake: from the TCP connect until curl's pre-request callback;
//  - upload: from the pre-request callback (a reused connection reaches it at
//    once) until curl counts the last byte of the request as sent;
//  - headers: from the end of the upload until the empty line ending them.
// The transfers of one phase and one bound enter it in time order, so each phase
// keeps them in a FIFO list and only its head can be due. A transfer ended early
// is removed from its multi handle, which closes its connection.
//
// PLAIN HTTP. A call to a numeric address over plain http (what the node calls
// are) skips libcurl: the loop dials, writes the request and reads the reply
// itself (plain_path.cpp, http_wire.h), through the same phases and bounds, and
// keeps its own idle connections per origin. libcurl's work per call (the
// request built and its headers parsed anew, a liveness poll before reuse and
// another after the send, dozens of allocations) was most of a call's cost.
#include "rpcs/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "rpcs/http_wire.h"
#include "rpcs/loop_parts.h"
#include "runtime/net.h"

namespace ordanix::rpcs {
using namespace loops;  // the loop's own parts, shared with plain_path.cpp

namespace loops {

std::string Describe(const struct sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return fmt::format("{} port {}", host, port);
}

bool HasPeer(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

namespace {
constexpr size_t kChargeStep = 4096;
}  // namespace

bool ChargeReply(Transfer& t, size_t size) {
  if (size <= t.charged) return true;
  const size_t need = (size - t.charged + kChargeStep - 1) / kChargeStep * kChargeStep;
  std::atomic<size_t>& held = t.pool->budget->held;
  if (held.fetch_add(need, std::memory_order_relaxed) + need > kMaxRepliesInFlightBytes) {
    held.fetch_sub(need, std::memory_order_relaxed);
    return false;
  }
  t.charged += need;
  return true;
}

std::string OverBudgetText() {
  return fmt::format("replies in flight would pass {} bytes", kMaxRepliesInFlightBytes);
}

void Finish(std::unique_ptr<Transfer> t, Result<std::string> result) {
  PostCallback done = std::move(t->done);
  const size_t charged = std::exchange(t->charged, 0);
  const std::shared_ptr<Transport::Pool> pool = std::move(t->pool);  // may be the last owner
  const std::shared_ptr<ReplyBudget> budget = pool->budget;               // may outlive the pool
  pool->GiveBack(std::move(t));
  done(std::move(result));  // parses the reply: it still counts until then
  budget->held.fetch_sub(charged, std::memory_order_relaxed);
}

void FailNow(std::unique_ptr<Transfer> t, std::string_view why) {
  const std::string url = t->url;
  Finish(std::move(t), Fail(fmt::format("Post \"{}\": {}", url, why), ErrorKind::kUnavailable));
}

}  // namespace loops

namespace {

// Idle connections a caller thread keeps for its blocking calls.
constexpr long kMaxConnectsPerCaller = 16;

// The loop of the loop thread running this code, if any.
thread_local RpcLoops::Loop* tCurrentLoop = nullptr;

// The text of a transfer that curl finished.
Result<std::string> Outcome(Transfer& t, CURLcode result) {
  if (result != CURLE_OK) {
    std::string detail;
    ErrorKind kind = ErrorKind::kUnavailable;
    if (result == CURLE_COULDNT_CONNECT && !t.dialError.empty()) {
      detail = t.dialError;
    } else if (result == CURLE_COULDNT_CONNECT && !t.peer.empty()) {
      long err = 0;
      (void)curl_easy_getinfo(t.h->easy.get(), CURLINFO_OS_ERRNO, &err);  // 0 leaves curl's own text below
      detail = err != 0 ? fmt::format("connect to {} failed: {}", t.peer, ErrnoText(static_cast<int>(err)))
                        : fmt::format("connect to {} failed: {}", t.peer, t.h->errbuf);
    } else if ((result == CURLE_WRITE_ERROR && t.tooLarge) || result == CURLE_FILESIZE_EXCEEDED) {
      detail = fmt::format("reply larger than {} bytes", t.maxReply);
      kind = ErrorKind::kInvalidInput;
    } else if (result == CURLE_WRITE_ERROR && t.overBudget) {
      detail = OverBudgetText();
    } else if (result == CURLE_OPERATION_TIMEDOUT && t.tls && t.connected && !t.ready) {
      detail = fmt::format("TLS handshake timeout after {} ms ({})", kTlsHandshakeTimeout.count(), t.h->errbuf);
      kind = ErrorKind::kTimeout;
    } else {
      detail = t.h->errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(result), t.h->errbuf)
                              : std::string(curl_easy_strerror(result));
      if (result == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::kTimeout;
    }
    return Fail(fmt::format("Post \"{}\": {}", t.url, detail), kind);
  }
  long status = 0;
  (void)curl_easy_getinfo(t.h->easy.get(), CURLINFO_RESPONSE_CODE, &status);  // stays 0 on failure: not 2xx
  if (status < 200 || status > 299) return Fail(fmt::format("Post \"{}\": HTTP status {}", t.url, status));
  return std::move(t.reply);
}

}  // namespace


namespace {


// curl's wishes for one socket, kept in the epoll set. A socket curl stops
// watching stays in the set until its next event (or its close): a kept
// connection that goes back to work then costs no epoll_ctl.
int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  Loop* l = static_cast<Loop*>(userp);
  auto& f = l->Fd(s);
  uint32_t want = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) want |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) want |= EPOLLOUT;
  f.want = want;
  if (want == 0 || (f.ours && f.registered == want)) return 0;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = s;
  // A socket of curl's own (the resolver's) may have been closed and its number
  // reused unseen: ask the kernel rather than trust the table.
  int rc = epoll_ctl(l->epfd, f.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev);
  if (rc != 0 && errno == ENOENT) rc = epoll_ctl(l->epfd, EPOLL_CTL_ADD, s, &ev);
  if (rc != 0 && errno == EEXIST) rc = epoll_ctl(l->epfd, EPOLL_CTL_MOD, s, &ev);
  f.registered = rc == 0 ? want : 0;
  return rc == 0 ? 0 : -1;
}

int OnTimer(CURLM*, long ms, void* userp) {
  Loop* l = static_cast<Loop*>(userp);
  l->curlDue = ms < 0 ? Clock::time_point::max() : Clock::now() + milliseconds(ms);
  return 0;
}

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  Transfer* t = static_cast<Transfer*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto now = Clock::now();
  if (!t->dialStarted) {
    t->dialStarted = true;
    t->dialDeadline = now + t->dialTimeout;
    Enter(*t, Phase::kDial, t->loop->DialList(t->dialTimeout), t->dialDeadline);
  }
  t->peer = Describe(&address->addr);
  auto fd = net::OpenStream(address->family, address->protocol);
  if (!fd) {
    t->dialError = fmt::format("connect to {}: socket: {}", t->peer, ErrnoText(fd.error().err));
    return CURL_SOCKET_BAD;
  }
  net::SetStreamOptions(fd->Get(), 15);
  for (int& slot : t->dialFds) {
    if (slot >= 0 && t->loop->Fd(slot).dialing != t) slot = -1;  // closed meanwhile
  }
  auto& f = t->loop->Fd(fd->Get());
  f = Loop::FdState{};  // a new socket is in no epoll set
  f.ours = true;
  // Only a socket the transfer can forget again points back to it; without one
  // the connect is seen at the pre-request callback or at the bound.
  for (int& slot : t->dialFds) {
    if (slot < 0) {
      slot = fd->Get();
      f.dialing = t;
      break;
    }
  }
  return fd->Release();
}

// Sockets are closed here so that the loop's table of them stays true. Kept
// connections are closed by the multi handle that made them, hence `clientp` is
// the loop (curl keeps the value a connection was made with).
int CloseSocket(void* clientp, curl_socket_t s) {
  Loop* l = static_cast<Loop*>(clientp);
  auto& f = l->Fd(s);
  f = Loop::FdState{};
  return ::close(s);
}

// The connection is up (and the handshake done): the request goes out now.
int OnPrereq(void* clientp, char*, char*, int, int) {
  Transfer* t = static_cast<Transfer*>(clientp);
  t->loop->ForgetDials(*t);
  t->connected = true;
  t->ready = true;
  Enter(*t, Phase::kUpload, &t->loop->uploadList, Clock::now() + kUploadTimeout);
  return CURL_PREREQFUNC_OK;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  Transfer* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the code after the first space
    const size_t sp = line.find(' ');
    long code = 0;
    for (size_t i = sp == std::string_view::npos ? len : sp + 1; i < len && line[i] >= '0' && line[i] <= '9'; ++i) {
      code = code * 10 + (line[i] - '0');
    }
    t->status = code;
  } else if (line == "\r\n" || line == "\n") {
    // The headers of an interim 1xx answer are followed by the real ones.
    if (t->status >= 200) {
      t->headersDone = true;
      Enter(*t, Phase::kDone, nullptr, {});
    }
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  Transfer* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  if (t->reply.size() + len > t->maxReply) {
    t->tooLarge = true;
    return 0;
  }
  if (!ChargeReply(*t, t->reply.size() + len)) {
    t->overBudget = true;
    return 0;
  }
  if (t->reply.empty()) {
    curl_off_t expected = -1;
    if (curl_easy_getinfo(t->h->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK && expected > 0) {
      t->reply.reserve(static_cast<size_t>(std::min<curl_off_t>(expected, static_cast<curl_off_t>(t->maxReply))));
    }
  }
  t->reply.append(data, len);
  return len;
}


}  // namespace

Status RpcLoops::Loop::Open(long maxConnects) {
  this->maxConnects = maxConnects;
  multi = http::NewMulti();
  epfd = epoll_create1(EPOLL_CLOEXEC);
  if (owner) wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!multi || epfd < 0 || (owner && wakefd < 0)) {
    const int err = errno;
    Close();
    return Fail(fmt::format("RPC loop: cannot start: {}", multi ? ErrnoText(err) : "no curl multi handle"));
  }
  if (wakefd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakefd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) {
      const int err = errno;
      Close();
      return Fail(fmt::format("RPC loop: cannot start: {}", ErrnoText(err)));
    }
  }
  curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, maxConnects);
  // Over TLS curl would negotiate HTTP/2 and multiplex calls on one connection.
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  return {};
}

void RpcLoops::Loop::Close() {
  for (auto& [origin, kept] : plainIdle) {
    for (int fd : kept) ::close(fd);
  }
  plainIdle.clear();
  plainIdleCount = 0;
  multi.reset();  // every transfer was removed; closes the kept connections
  if (wakefd >= 0) ::close(wakefd);
  if (epfd >= 0) ::close(epfd);
  wakefd = epfd = -1;
  fds.clear();
  curlDue = Clock::time_point::max();
}

void RpcLoops::Loop::Run(const std::stop_token& stop) {
  tCurrentLoop = this;
  while (!stop.stop_requested()) Turn(true);
  Drain();
  tCurrentLoop = nullptr;
}

Clock::time_point RpcLoops::Loop::NextDue() const {
  auto next = curlDue;
  for (const auto& [bound, list] : dialLists) {
    if (list->head) next = std::min(next, list->head->phaseAt.due);
  }
  for (const PhaseList* list : {&tlsList, &uploadList, &headerList}) {
    if (list->head) next = std::min(next, list->head->phaseAt.due);
  }
  for (const auto& [bound, list] : callLists) {
    if (list->head) next = std::min(next, list->head->callAt.due);
  }
  return next;
}

// One turn: start what was submitted, wait for a socket, a timer or a wake-up,
// let curl act, hand back what ended and end what overran its bound.
void RpcLoops::Loop::Turn(bool mayWait) {
  // Callbacks may submit more on this loop: start those at once, a few rounds at
  // most, so that a stop request is still seen.
  for (int round = 0; round < 16; ++round) {
    AddNew();
    RunTimers();
    if (local.empty()) break;
  }
  if (callerDone) return;
  int wait = 0;
  if (mayWait && local.empty()) {
    const auto now = Clock::now();
    const auto next = std::min(NextDue(), now + std::chrono::seconds(1));
    wait = static_cast<int>(std::max<int64_t>(std::chrono::ceil<milliseconds>(next - now).count(), 0));
  }
  std::array<epoll_event, 256> events;
  const int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), wait);
  for (int i = 0; i < n; ++i) {
    const int fd = events[static_cast<size_t>(i)].data.fd;
    if (fd == wakefd) {
      uint64_t count = 0;
      (void)!::read(wakefd, &count, sizeof count);  // non-blocking: a second reader finds it empty
      continue;
    }
    OnEvent(fd, events[static_cast<size_t>(i)].events);
  }
  if (n > 0) Reap();
  RunTimers();
  Expire(Clock::now());
}

void RpcLoops::Loop::AddNew() {
  incoming.clear();
  if (owner) {
    std::lock_guard guard(queueLock);
    incoming.swap(queue);
  }
  for (auto& t : local) incoming.push_back(std::move(t));
  local.clear();
  for (auto& t : incoming) {
    t->loop = this;
    Transfer& raw = *t;
    raw.slot = active.size();
    active.push_back(std::move(t));
    raw.path->Start(*this, raw);  // may end it at once
  }
  incoming.clear();
}

namespace loops {
namespace {

class CurlWire final : public WirePath {
 public:
  void Start(Loop& l, Transfer& t) const override {
    CURL* e = t.h->easy.get();
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &l);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    if (curl_multi_add_handle(l.multi.get(), e) != CURLM_OK) FailNow(l.Unlink(t), "cannot start the request");
  }

  bool Sent(const Transfer& t) const override {
    curl_off_t sent = 0;
    return curl_easy_getinfo(t.h->easy.get(), CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent >= 0 &&
           static_cast<size_t>(sent) >= t.payload.size();
  }

  nfds_t Pending(Loop& l, const Transfer& t, std::array<pollfd, 2>& p) const override {
    nfds_t count = 0;
    if (t.phase == Phase::kDial) {
      for (int s : t.dialFds) {
        if (s >= 0 && l.Fd(s).dialing == &t) p[count++] = pollfd{s, POLLOUT, 0};
      }
      return count;
    }
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(t.h->easy.get(), CURLINFO_ACTIVESOCKET, &s) == CURLE_OK && s != CURL_SOCKET_BAD) {
      p[count++] = pollfd{s, static_cast<short>(POLLIN | (l.Fd(s).want & EPOLLOUT ? POLLOUT : 0)), 0};
    }
    return count;
  }

  void TimedOut(Loop& l, Transfer& t, std::string why) const override {
    (void)curl_multi_remove_handle(l.multi.get(), t.h->easy.get());  // closes the unfinished transfer's connection
    auto owned = l.Unlink(t);
    const std::string url = owned->url;
    Finish(std::move(owned), Fail(fmt::format("Post \"{}\": {}", url, why), ErrorKind::kTimeout));
  }

  void Abandon(Loop& l, Transfer& t) const override {
    (void)curl_multi_remove_handle(l.multi.get(), t.h->easy.get());  // the multi handle is cleaned up next
  }
};

}  // namespace

const WirePath& CurlPath() {
  static const CurlWire path;
  return path;
}

}  // namespace loops

void RpcLoops::Loop::Act(curl_socket_t s, int mask) {
  int running = 0;
  (void)curl_multi_socket_action(multi.get(), s, mask, &running);  // a failed action is retried on the next event
  AfterAction();
}

void RpcLoops::Loop::RunTimers() {
  if (curlDue > Clock::now()) return;
  curlDue = Clock::time_point::max();  // curl sets the next one while it acts
  Act(CURL_SOCKET_TIMEOUT, 0);
  Reap();
}

// A request usually goes out whole within the action that started it: the
// transfers still sending are few, and each is asked how far it got.
void RpcLoops::Loop::AfterAction() {
  for (Transfer* t = uploadList.head; t;) {
    Transfer* next = t->phaseAt.next;
    if (t->path->Sent(*t)) Enter(*t, Phase::kHeaders, &headerList, Clock::now() + kResponseHeaderTimeout);
    t = next;
  }
}

void RpcLoops::Loop::OnEvent(int fd, uint32_t events) {
  if (Transfer* t = Fd(fd).plain) return PlainEvent(*t, events);
  if (Fd(fd).idle) return DropPlainIdle(fd);  // closed by the peer (or bytes nobody asked for)
  if (Fd(fd).want == 0) {
    // A kept connection curl no longer watches (the peer closed it, say): curl
    // finds it dead when it next looks for one.
    (void)epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);  // fails only if already gone from the set
    Fd(fd).registered = 0;
    return;
  }
  int mask = 0;
  if (events & EPOLLIN) mask |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
  if (events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
  Transfer* dialing = Fd(fd).dialing;
  Act(fd, mask);
  // The table may have grown during the action: look the socket up again.
  if (dialing && Fd(fd).dialing == dialing) NoteConnected(*dialing, fd);
}

void RpcLoops::Loop::NoteConnected(Transfer& t, int fd) {
  if (t.phase != Phase::kDial || !HasPeer(fd)) return;
  ForgetDials(t);
  t.connected = true;
  t.fd = fd;
  if (t.tls) {
    Enter(t, Phase::kTls, &tlsList, Clock::now() + kTlsHandshakeTimeout);
  } else {
    // Plain HTTP is ready at once; curl's pre-request callback comes next.
    Enter(t, Phase::kUpload, &uploadList, Clock::now() + kUploadTimeout);
  }
}

void RpcLoops::Loop::ForgetDials(Transfer& t) {
  for (int& s : t.dialFds) {
    if (s >= 0 && Fd(s).dialing == &t) Fd(s).dialing = nullptr;
    s = -1;
  }
}

std::unique_ptr<Transfer> RpcLoops::Loop::Unlink(Transfer& t) {
  Leave(t);
  if (t.callAt.list) t.callAt.list->Remove(t);
  ForgetDials(t);
  const size_t i = t.slot;
  std::unique_ptr<Transfer> out = std::move(active[i]);
  if (i + 1 != active.size()) {
    active[i] = std::move(active.back());
    active[i]->slot = i;
  }
  active.pop_back();
  return out;
}

void RpcLoops::Loop::Reap() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;  // msg is gone once the handle is removed
    Transfer* raw = nullptr;
    (void)curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);  // set on every handle added here
    (void)curl_multi_remove_handle(multi.get(), easy);            // only fails for a handle not in this multi
    if (!raw) continue;
    auto t = Unlink(*raw);
    auto r = Outcome(*t, result);
    if (r && t->pool->options.reuse && owner) NoteIdle(t->Origin());
    Finish(std::move(t), std::move(r));
  }
}

// A bound passed: unless what the transfer waited for has come and not been
// handled yet (a busy loop sees its events late), the call ends here.
void RpcLoops::Loop::Expire(Clock::time_point now) {
  auto expireList = [&](PhaseList& list) {
    while (Transfer* t = list.head) {
      if (t->phaseAt.due > now) return;
      // Its sockets' pending events first, then the bound once more.
      std::array<pollfd, 2> p{};
      const nfds_t count = t->path->Pending(*this, *t, p);
      bool acted = false;
      if (count > 0 && ::poll(p.data(), count, 0) > 0) {
        for (nfds_t i = 0; i < count; ++i) {
          if (p[i].revents == 0) continue;
          uint32_t ev = 0;
          if (p[i].revents & POLLIN) ev |= EPOLLIN;
          if (p[i].revents & POLLOUT) ev |= EPOLLOUT;
          if (p[i].revents & (POLLERR | POLLHUP)) ev |= EPOLLERR;
          OnEvent(p[i].fd, ev);
          acted = true;
        }
        Reap();
      }
      if (acted && list.head != t) continue;  // it moved on or ended
      ExpireOne(*t);
    }
  };
  // By index: a call that fails over to a new connection may add a dial list.
  for (size_t i = 0; i < dialLists.size(); ++i) expireList(*dialLists[i].second);
  expireList(tlsList);
  expireList(uploadList);
  expireList(headerList);
  for (size_t i = 0; i < callLists.size(); ++i) {
    const milliseconds bound = callLists[i].first;
    CallBoundList* list = callLists[i].second.get();
    while (Transfer* t = list->head) {
      if (t->callAt.due > now) break;
      if (t->plainX->fd >= 0) {
        pollfd p{t->plainX->fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          OnEvent(p.fd, EPOLLIN);  // what came may end it
          if (list->head != t) continue;
        }
      }
      PlainFail(*t, fmt::format("timeout of the whole call after {} ms", bound.count()), ErrorKind::kTimeout);
    }
  }
}

void RpcLoops::Loop::ExpireOne(Transfer& t) {
  std::string why;
  switch (t.phase) {
    case Phase::kHeaders:
      why = fmt::format("timeout awaiting response headers after {} ms", kResponseHeaderTimeout.count());
      break;
    case Phase::kUpload:
      why = fmt::format("timeout sending the request after {} ms", kUploadTimeout.count());
      break;
    case Phase::kTls:
      why = fmt::format("TLS handshake timeout after {} ms", kTlsHandshakeTimeout.count());
      break;
    default:
      why = fmt::format("connect to {} failed: connect timeout after {} ms", t.peer, t.dialTimeout.count());
  }
  t.path->TimedOut(*this, t, std::move(why));
}

void RpcLoops::Loop::Drain() {
  if (owner) {
    std::lock_guard guard(queueLock);
    for (auto& t : queue) local.push_back(std::move(t));
    queue.clear();
  }
  while (!active.empty()) {
    Transfer& t = *active.back();
    t.path->Abandon(*this, t);
    FailNow(Unlink(t), "RPC loop stopped");
  }
  // Callbacks above may have queued more on this thread.
  while (!local.empty()) {
    auto t = std::move(local.back());
    local.pop_back();
    FailNow(std::move(t), "RPC loop stopped");
  }
}


void RpcLoops::Loop::NoteIdle(std::string_view origin) {
  std::lock_guard guard(idleLock);
  // A port scan meets many origins once each: start afresh rather than grow.
  if (idle.size() >= 4096) idle.clear();
  auto it = idle.find(origin);
  if (it == idle.end()) it = idle.emplace(std::string(origin), 0).first;
  if (it->second < static_cast<uint32_t>(kMaxConnectsPerLoop)) ++it->second;
}

bool RpcLoops::Loop::TakeIdle(std::string_view origin) {
  std::lock_guard guard(idleLock);
  auto it = idle.find(origin);
  if (it == idle.end() || it->second == 0) return false;
  --it->second;
  return true;
}

size_t DefaultLoopThreads() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores / 2, 1, 8);
}

RpcLoops::RpcLoops(size_t threads) : threads_(std::max<size_t>(threads, 1)) { http::GlobalInit(); }

RpcLoops::~RpcLoops() { Stop(); }

Status RpcLoops::Start() {
  if (loops_.empty()) {
    for (size_t i = 0; i < threads_; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      loops_.back()->owner = this;
      loops_.back()->index = i;
    }
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) continue;
    if (!l->multi) {
      if (auto st = l->Open(kMaxConnectsPerLoop); !st) {
        Stop();
        return st;
      }
    }
    {
      std::lock_guard guard(l->queueLock);
      l->open = true;
    }
    Loop* raw = l.get();
    try {
      l->thread = std::jthread([raw](std::stop_token stop) { raw->Run(stop); });
    } catch (const std::system_error& e) {
      Stop();
      return Fail(std::string("rpc loop: thread: ") + e.what());
    }
  }
  return {};
}

void RpcLoops::Stop() {
  for (auto& l : loops_) {
    std::lock_guard guard(l->queueLock);
    if (!l->open) continue;
    l->open = false;
    l->thread.request_stop();
    const uint64_t one = 1;
    (void)!::write(l->wakefd, &one, sizeof one);  // an eventfd write fails only on overflow: awake anyway
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
    l->Close();  // every transfer was removed by Drain
  }
}

size_t RpcLoops::Choose(std::string_view origin, Loop* from) {
  if (from && from->TakeIdle(origin)) return from->index;
  for (auto& l : loops_) {
    if (l.get() != from && l->TakeIdle(origin)) return l->index;
  }
  if (from) return from->index;
  return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
}

void RpcLoops::Submit(std::unique_ptr<Transfer> t) {
  if (loops_.empty()) return FailNow(std::move(t), "RPC loops not started");
  Loop* own = tCurrentLoop && tCurrentLoop->owner == this ? tCurrentLoop : nullptr;
  const size_t i = t->pool->options.reuse ? Choose(t->Origin(), own)
                   : own                   ? own->index
                                           : next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  Loop& l = *loops_[i];
  if (&l == own) {
    l.local.push_back(std::move(t));  // picked up before the loop sleeps again
    return;
  }
  {
    std::lock_guard guard(l.queueLock);
    if (l.open) {
      const bool wake = l.queue.empty();  // else a wake-up is already on its way
      l.queue.push_back(std::move(t));
      if (wake) {
        const uint64_t one = 1;
        (void)!::write(l.wakefd, &one, sizeof one);  // fails only on counter overflow: awake anyway
      }
      return;
    }
  }
  FailNow(std::move(t), "RPC loop stopped");
}

std::unique_ptr<Transfer> Transport::Pool::Take() {
  {
    std::lock_guard guard(idleLock);
    if (!idle.empty()) {
      auto t = std::move(idle.back());
      idle.pop_back();
      return t;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = http::NewEasy();
  if (!h->easy) return nullptr;
  if (!http::Append(h->headers, "Content-Type: text/xml") ||
      !http::Append(h->headersNoExpect, "Content-Type: text/xml") || !http::Append(h->headersNoExpect, "Expect:")) {
    return nullptr;  // the handle frees what was made
  }
  CURL* e = h->easy.get();
  // Every schedule-server call pays a full handshake on a fresh connection: the
  // policy puts the cheap key-exchange groups first.
  (void)http::Apply(e, options.policy ? *options.policy : RpcPolicy());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headersNoExpect.get());
  // A backstop only: it also covers the handshake, and the loop ends the dial and
  // the handshake at their own bounds first.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((options.dialTimeout + kTlsHandshakeTimeout + milliseconds(500)).count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 0L);  // set with keep-alive in OpenSocket
  // The data of these callbacks is set for each call by the loop that runs it.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  if (options.callTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.callTimeout.count()));
  }
  if (!options.reuse) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  auto t = std::make_unique<Transfer>();
  t->h = std::move(h);
  return t;
}

void Transport::Pool::GiveBack(std::unique_ptr<Transfer> t) {
  if (!options.reuse || !t) return;
  t->Reset();
  std::lock_guard guard(idleLock);
  if (idle.size() < std::max<size_t>(options.idleHandles, 1)) idle.push_back(std::move(t));
}

namespace {
TransportOptions WithDefaults(TransportOptions options) {
  if (options.dialTimeout.count() <= 0) options.dialTimeout = kShortDialTimeout;
  return options;
}
}  // namespace

Transport::Transport(TransportOptions options, RpcLoops* loops, std::shared_ptr<ReplyBudget> budget)
    : options_(WithDefaults(std::move(options))),
      loops_(loops),
      budget_(budget ? std::move(budget) : std::make_shared<ReplyBudget>()),
      pool_(std::make_shared<Pool>(options_, budget_)) {
  http::GlobalInit();  // here rather than in the first call, which would wait for it
}

Transport::~Transport() = default;

std::unique_ptr<Transfer> Transport::NewTransfer(std::string_view url, PostCallback& done, size_t maxReply) const {
  auto t = pool_->Take();
  if (!t) {
    done(Fail(fmt::format("Post \"{}\": cannot make an HTTP handle", url)));
    return nullptr;
  }
  t->pool = pool_;
  t->maxReply = std::min(maxReply, kMaxReplyBytes);
  t->url.assign(url);  // into the room a kept transfer has
  t->done = std::move(done);
  t->tls = t->url.starts_with("https:");
  t->dialTimeout = options_.dialTimeout;
  t->h->errbuf[0] = '\0';
  if (auto target = wire::PlainTargetOf(t->url)) {
    if (!t->plainX) t->plainX = std::make_unique<PlainExchange>();
    t->plainX->target = *target;
    t->plainX->reader.SetMaxBody(t->maxReply);
    t->path = &PlainPath();
  } else {
    t->path = &CurlPath();
    t->h->SetUrl(t->url);
    // curl refuses a larger announced body before reading it
    curl_easy_setopt(t->h->easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->maxReply));
  }
  return t;
}

namespace {

// Below any size at which a libcurl would ask for "100 Continue".
constexpr size_t kNoExpectBelow = 1024;

void SetPayload(Transfer& t, std::string_view payload) {
  t.payload = payload;
  if (t.path == &PlainPath()) return;
  if (const bool noExpect = payload.size() >= kNoExpectBelow; noExpect != t.h->noExpectSet) {
    curl_easy_setopt(t.h->easy.get(), CURLOPT_HTTPHEADER, (noExpect ? t.h->headersNoExpect : t.h->headers).get());
    t.h->noExpectSet = noExpect;
  }
  curl_easy_setopt(t.h->easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(t.h->easy.get(), CURLOPT_POSTFIELDS, payload.data());
}

// The loop of this thread for its blocking calls, made on first use; its kept
// connections go with the thread.
Loop* CallerLoop(std::string& why) {
  thread_local std::unique_ptr<Loop> loop;
  if (!loop) {
    auto made = std::make_unique<Loop>();
    if (auto st = made->Open(kMaxConnectsPerCaller); !st) {
      why = st.error().Text();
      return nullptr;
    }
    loop = std::move(made);
  }
  return loop.get();
}

}  // namespace

void Transport::PostAsync(std::string_view url, std::string_view body, PostCallback done, size_t maxReply) const {
  auto t = NewTransfer(url, done, maxReply);
  if (!t) return;
  t->body.assign(body);
  SetPayload(*t, t->body);
  if (!loops_) return FailNow(std::move(t), "RPC loops not started");
  loops_->Submit(std::move(t));
}

Result<std::string> Transport::Post(const std::string& url, std::string_view body, size_t maxReply) const {
  if (tCurrentLoop) return Fail(fmt::format("Post \"{}\": blocking call on an RPC loop thread", url));
  std::string why;
  Loop* loop = CallerLoop(why);
  if (!loop) return Fail(fmt::format("Post \"{}\": {}", url, why));
  std::optional<Result<std::string>> result;
  PostCallback done = [&result, loop](Result<std::string> r) {
    result.emplace(std::move(r));
    loop->callerDone = true;
  };
  if (auto t = NewTransfer(url, done, maxReply)) {
    SetPayload(*t, body);  // the caller's text lives until the call ends
    loop->local.push_back(std::move(t));
    while (!result) loop->Turn(true);
  }
  loop->callerDone = false;
  return std::move(*result);
}

namespace {

TransportOptions ConfiguredOptions(int64_t dialerTimeoutSeconds, size_t idleHandles) {
  // A bound of 0 or less would mean no bound at all: keep the default of 1 s.
  const int64_t dial = dialerTimeoutSeconds > 0 ? dialerTimeoutSeconds : 1;
  const auto configuredDial = std::chrono::duration_cast<milliseconds>(std::chrono::seconds(dial));
  TransportOptions options{configuredDial, true, idleHandles};
  options.callTimeout =
      configuredDial + kTlsHandshakeTimeout + kUploadTimeout + kResponseHeaderTimeout + kConfiguredBodyAllowance;
  return options;
}

size_t IdleHandles(int64_t maxRoutineNum) { return static_cast<size_t>(std::max<int64_t>(maxRoutineNum, 1)); }

}  // namespace

Clients::Clients(int64_t dialerTimeoutSeconds, int64_t maxRoutineNum, size_t loopThreads)
    : loops_(std::make_unique<RpcLoops>(loopThreads)),
      budget_(std::make_shared<ReplyBudget>()),
      short_(TransportOptions{kShortDialTimeout, true, IdleHandles(maxRoutineNum)}, loops_.get(), budget_),
      configured_(ConfiguredOptions(dialerTimeoutSeconds, IdleHandles(maxRoutineNum)), loops_.get(), budget_) {}

Clients::~Clients() { Stop(); }

Status Clients::Start() { return loops_->Start(); }

void Clients::Stop() { loops_->Stop(); }

size_t Clients::RepliesInFlightBytes() const { return budget_->held.load(std::memory_order_relaxed); }

std::unique_ptr<Transport> Clients::NewScheduleServerTransport(std::chrono::milliseconds callTimeout) const {
  TransportOptions options{kScheduleServerDialTimeout, false, 0};
  options.callTimeout = callTimeout;
  return std::make_unique<Transport>(options, loops_.get(), budget_);
}

}  // namespace ordanix::rpcs
