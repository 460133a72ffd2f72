// libcurl transports with the connect, handshake and header bounds of the RPC
// client. libcurl has no option for a dial bound apart from its connect timeout
// (which also covers TLS) and none for the header wait, so:
//  - the socket is connected here, in the open-socket callback (non-blocking
//    connect and poll for the dial bound), and handed to libcurl as connected;
//  - the handshake and header bounds are checked by our own wait loop over a multi
//    handle, so they hold to the millisecond instead of to libcurl's progress tick.
#include "rpcs/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "config/config.h"

namespace ordanix::rpcs {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one call learnt along the way; reset before every call.
struct CallState {
  milliseconds dialTimeout{0};
  bool dialStarted = false;
  Clock::time_point dialDeadline{};
  bool dialed = false;  // a new connection was made during this call
  Clock::time_point dialedAt{};
  std::string dialError;
  size_t bodySize = 0;
  bool handshakeOver = false;  // the handshake (if any) is over once request bytes went out
  bool uploadDone = false;
  Clock::time_point uploadDoneAt{};
  bool headersSeen = false;
  std::string abortReason;
  std::string reply;
  bool tooLarge = false;

  void Reset(milliseconds dial, size_t size) {
    *this = CallState{};
    dialTimeout = dial;
    bodySize = size;
  }
};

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

void SetSocketOptions(int fd) {
  const int on = 1, idle = 15, interval = 15, count = 4;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connects within what is left of the call's dial bound (several addresses of one
// name share the bound).
curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* st = static_cast<CallState*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto start = Clock::now();
  if (!st->dialStarted) {
    st->dialStarted = true;
    st->dialDeadline = start + st->dialTimeout;
  }
  const std::string peer = Describe(&address->addr);
  const int fd = socket(address->family, address->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    st->dialError = fmt::format("connect to {}: socket: {}", peer, std::strerror(errno));
    return CURL_SOCKET_BAD;
  }
  SetSocketOptions(fd);
  int rc = connect(fd, &address->addr, address->addrlen);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    st->dialError = fmt::format("connect to {} failed: {}", peer, std::strerror(errno));
    close(fd);
    return CURL_SOCKET_BAD;
  }
  while (rc != 0) {
    const auto left = std::chrono::ceil<milliseconds>(st->dialDeadline - Clock::now());
    if (left.count() <= 0) {
      st->dialError = fmt::format("connect to {} failed: connect timeout after {} ms", peer, st->dialTimeout.count());
      close(fd);
      return CURL_SOCKET_BAD;
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st->dialError = fmt::format("connect to {} failed: poll: {}", peer, std::strerror(errno));
      close(fd);
      return CURL_SOCKET_BAD;
    }
    if (n == 0) continue;  // the deadline test above ends the wait
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      st->dialError = fmt::format("connect to {} failed: {}", peer, std::strerror(err));
      close(fd);
      return CURL_SOCKET_BAD;
    }
    rc = 0;
  }
  st->dialed = true;
  st->dialedAt = Clock::now();
  st->dialError.clear();
  return fd;
}

int SocketAlreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t OnHeader(char*, size_t size, size_t n, void* userdata) {
  static_cast<CallState*>(userdata)->headersSeen = true;
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* st = static_cast<CallState*>(userdata);
  const size_t len = size * n;
  if (st->reply.size() + len > kMaxReplyBytes) {
    st->tooLarge = true;
    return 0;
  }
  st->reply.append(data, len);
  return len;
}

void NoteUpload(CallState& st, curl_off_t sent) {
  if (sent > 0) st.handshakeOver = true;
  if (!st.uploadDone && sent >= 0 && static_cast<size_t>(sent) >= st.bodySize) {
    st.uploadDone = true;
    st.uploadDoneAt = Clock::now();
  }
}

// The bound that has passed, if any, and how long until the next one.
std::optional<std::string> Overdue(const CallState& st, bool tls, Clock::time_point now, milliseconds& next) {
  next = milliseconds(1000);
  if (st.headersSeen) return std::nullopt;
  if (st.uploadDone) {
    const auto due = st.uploadDoneAt + kResponseHeaderTimeout;
    if (now >= due) return fmt::format("timeout awaiting response headers after {} ms", kResponseHeaderTimeout.count());
    next = std::min(next, std::chrono::ceil<milliseconds>(due - now));
  } else if (tls && st.dialed && !st.handshakeOver) {
    // Connected but nothing of the request sent yet: the handshake is running.
    const auto due = st.dialedAt + kTlsHandshakeTimeout;
    if (now >= due) return fmt::format("TLS handshake timeout after {} ms", kTlsHandshakeTimeout.count());
    next = std::min(next, std::chrono::ceil<milliseconds>(due - now));
  }
  return std::nullopt;
}

int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  NoteUpload(*static_cast<CallState*>(clientp), ulnow);
  return 0;
}

}  // namespace

struct Transport::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  CallState st;
  char errbuf[CURL_ERROR_SIZE] = {};

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }
};

Transport::Transport(TransportOptions options) : options_(options) { GlobalInit(); }

Transport::~Transport() = default;

std::unique_ptr<Transport::Handle> Transport::Take() const {
  {
    std::lock_guard guard(idleLock_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (!h->multi || !h->easy) return nullptr;
  h->headers = curl_slist_append(h->headers, "Content-Type: text/xml");
  h->headers = curl_slist_append(h->headers, "Expect:");
  CURL* e = h->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headers);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  // libcurl starts this clock before the open-socket callback dials, so it gets the
  // dial bound on top; the wait loop enforces the 2 s handshake bound itself,
  // counted from the moment the socket connected.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((options_.dialTimeout + kTlsHandshakeTimeout + milliseconds(500)).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &h->st);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SocketAlreadyConnected);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h->st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h->st);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &h->st);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  if (!options_.reuse) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  return h;
}

void Transport::GiveBack(std::unique_ptr<Handle> h) const {
  if (!options_.reuse) return;
  std::lock_guard guard(idleLock_);
  if (idle_.size() < std::max<size_t>(options_.idleHandles, 1)) idle_.push_back(std::move(h));
}

Result<std::string> Transport::Post(const std::string& url, std::string_view body) const {
  auto h = Take();
  if (!h) return Fail(fmt::format("Post \"{}\": cannot make an HTTP handle", url));
  CallState& st = h->st;
  st.Reset(options_.dialTimeout, body.size());
  h->errbuf[0] = '\0';
  curl_easy_setopt(h->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h->easy, CURLOPT_POSTFIELDS, body.data());
  const bool tls = url.starts_with("https:");

  if (curl_multi_add_handle(h->multi, h->easy) != CURLM_OK) {
    return Fail(fmt::format("Post \"{}\": cannot start the request", url));
  }
  std::string failure;
  CURLcode result = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(h->multi, &running); mc != CURLM_OK) {
      failure = curl_multi_strerror(mc);
      break;
    }
    curl_off_t sent = 0, tlsDone = 0;
    if (curl_easy_getinfo(h->easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK) NoteUpload(st, sent);
    if (curl_easy_getinfo(h->easy, CURLINFO_APPCONNECT_TIME_T, &tlsDone) == CURLE_OK && tlsDone > 0) {
      st.handshakeOver = true;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h->easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (!finished) failure = "transfer ended without a result";
      break;
    }
    milliseconds next;
    if (auto overdue = Overdue(st, tls, Clock::now(), next)) {
      failure = std::move(*overdue);
      break;
    }
    long curlWait = -1;
    curl_multi_timeout(h->multi, &curlWait);
    if (curlWait >= 0) next = std::min(next, milliseconds(curlWait));
    // curl_multi_poll resumes after a signal by itself; a short return only costs
    // one more round of the loop.
    curl_multi_poll(h->multi, nullptr, 0, static_cast<int>(std::max<int64_t>(next.count(), 0)), nullptr);
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(h->multi, h->easy);

  if (!finished) {
    GiveBack(std::move(h));
    return Fail(fmt::format("Post \"{}\": {}", url, failure));
  }
  if (result != CURLE_OK) {
    std::string detail;
    if (result == CURLE_COULDNT_CONNECT && !st.dialError.empty()) {
      detail = st.dialError;
    } else if (result == CURLE_WRITE_ERROR && st.tooLarge) {
      detail = fmt::format("reply larger than {} bytes", kMaxReplyBytes);
    } else if (result == CURLE_OPERATION_TIMEDOUT && tls && st.dialed && !st.handshakeOver) {
      detail = fmt::format("TLS handshake timeout after {} ms ({})", kTlsHandshakeTimeout.count(), h->errbuf);
    } else {
      detail = h->errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(result), h->errbuf)
                            : std::string(curl_easy_strerror(result));
    }
    GiveBack(std::move(h));
    return Fail(fmt::format("Post \"{}\": {}", url, detail));
  }
  long status = 0;
  curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
  std::string reply = std::move(st.reply);
  GiveBack(std::move(h));
  if (status < 200 || status > 299) return Fail(fmt::format("Post \"{}\": HTTP status {}", url, status));
  return reply;
}

namespace {

// The shared transports are read on every call from many threads: a plain atomic
// pointer keeps that read free of locks. Transports made by an earlier Init (only
// tests make them twice) stay alive with the process, so a call that already took
// the old pointer can finish on it.
std::mutex gInitLock;  // serialises the making of the shared transports; guards gMade
std::vector<std::shared_ptr<const Transport>> gMade;
std::atomic<const Transport*> gShort{nullptr};
std::atomic<const Transport*> gConfigured{nullptr};

}  // namespace

void MakeSharedTransports(int64_t dialerTimeoutSeconds, int64_t maxRoutineNum) {
  const size_t pool = static_cast<size_t>(std::max<int64_t>(maxRoutineNum, 1));
  // A bound of 0 or less would mean no bound at all: keep the default of 1 s.
  const int64_t dial = dialerTimeoutSeconds > 0 ? dialerTimeoutSeconds : 1;
  auto shortOne = std::make_shared<const Transport>(TransportOptions{kShortDialTimeout, true, pool});
  auto configured = std::make_shared<const Transport>(
      TransportOptions{std::chrono::duration_cast<milliseconds>(std::chrono::seconds(dial)), true, pool});
  std::lock_guard guard(gInitLock);
  gMade.push_back(shortOne);
  gMade.push_back(configured);
  gShort.store(shortOne.get(), std::memory_order_release);
  gConfigured.store(configured.get(), std::memory_order_release);
}

namespace {

const Transport* Shared(const std::atomic<const Transport*>& which) {
  if (const Transport* t = which.load(std::memory_order_acquire)) return t;
  auto cfg = config::Cfg();
  {
    std::lock_guard guard(gInitLock);
    if (const Transport* t = which.load(std::memory_order_acquire)) return t;
  }
  MakeSharedTransports(cfg ? cfg->Service.DialerTimeout : 1, cfg ? cfg->Service.MaxRoutineNum : 500);
  return which.load(std::memory_order_acquire);
}

}  // namespace

const Transport& ShortTransport() { return *Shared(gShort); }

const Transport& ConfiguredTransport() { return *Shared(gConfigured); }

std::unique_ptr<Transport> NewScheduleServerTransport() {
  return std::make_unique<Transport>(TransportOptions{kScheduleServerDialTimeout, false, 0});
}

}  // namespace ordanix::rpcs
