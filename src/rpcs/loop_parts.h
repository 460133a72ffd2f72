// Inside the RPC loops: the transfer, the loop and the lists of bounds that
// libcurl's path (transport.cpp) and the plain-http one (plain_path.cpp) share,
// and the interface (WirePath) behind which the two differ.
// Only those two files include it.
#pragma once

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "rpcs/http_wire.h"
#include "rpcs/transport.h"

namespace ordanix::rpcs {
namespace loops {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Room for request bodies a kept transfer holds on to.
constexpr size_t kKeptBodyBytes = 16u << 10;

// "<address> port <n>"
std::string Describe(const struct sockaddr* sa);
// Whether the socket has a peer (its connect is done).
bool HasPeer(int fd);

// One curl easy handle with the settings of its transport, reused call after call.
// Its URL is handed to curl parsed, and parsed again only when it changes: curl
// would parse a URL text anew on every transfer.
struct Handle {
  // Declared before the easy handle, which goes first and may point at them.
  http::Url parsed;
  // Our request headers; the second also turns off "Expect: 100-continue",
  // which curl sends only for larger bodies. A small request goes with the
  // first: curl compares every header it might add with each of ours.
  http::Slist headers;
  http::Slist headersNoExpect;
  bool noExpectSet = true;
  std::string url;  // what the handle is set to; empty: nothing yet
  char errbuf[CURL_ERROR_SIZE] = {};
  http::Easy easy;

  void SetUrl(const std::string& to) {
    if (to == url) return;
    CURL* e = easy.get();
    // Parsed on its own: set on the last one, a relative text would resolve against it.
    http::Url fresh(curl_url());
    if (fresh && curl_url_set(fresh.get(), CURLUPART_URL, to.c_str(), 0) == CURLUE_OK) {
      curl_easy_setopt(e, CURLOPT_URL, nullptr);  // no stale text beside the parsed form
      curl_easy_setopt(e, CURLOPT_CURLU, fresh.get());
    } else {
      // curl reports what is wrong with it when the transfer starts
      fresh.reset();
      curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
      curl_easy_setopt(e, CURLOPT_URL, to.c_str());
    }
    parsed = std::move(fresh);
    url = to;
  }
};

struct OriginHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

enum class Phase : uint8_t { kStart, kDial, kTls, kUpload, kHeaders, kDone };

template <class T, class Tag>
struct BoundList;

// A transfer's place in one BoundList.
template <class T, class Tag>
struct BoundHook {
  BoundList<T, Tag>* list = nullptr;
  T* prev = nullptr;
  T* next = nullptr;
  Clock::time_point due{};
};

// Transfers under one bound in the order they entered it (hence by due time, so
// only the head can be due). `Tag::Of(t)` is the hook of `t` this kind of list
// links through: a transfer is in one list of each kind at most.
template <class T, class Tag>
struct BoundList {
  T* head = nullptr;
  T* tail = nullptr;

  void Remove(T& t) {
    BoundHook<T, Tag>& h = Tag::Of(t);
    (h.prev ? Tag::Of(*h.prev).next : head) = h.next;
    (h.next ? Tag::Of(*h.next).prev : tail) = h.prev;
    h.prev = h.next = nullptr;
    h.list = nullptr;
  }
  void Append(T& t, Clock::time_point due) {
    BoundHook<T, Tag>& h = Tag::Of(t);
    h.due = due;
    h.list = this;
    h.prev = tail;
    h.next = nullptr;
    (tail ? Tag::Of(*tail).next : head) = &t;
    tail = &t;
  }
};

class WirePath;

struct PhaseBound;  // the bound of the phase a transfer is in
struct CallBound;   // the whole-call bound, which holds beside the phase bounds
using PhaseList = BoundList<RpcLoops::Transfer, PhaseBound>;
using CallBoundList = BoundList<RpcLoops::Transfer, CallBound>;

// A call the loop runs itself over plain http; kept with its transfer for the next one.
struct PlainExchange {
  wire::PlainTarget target;  // views into the transfer's url
  std::string head;          // request line and headers
  size_t sent = 0;           // bytes of head and payload written
  wire::ReplyReader reader{kMaxReplyBytes};
  int fd = -1;
  bool reused = false;   // on a kept connection
  bool retried = false;  // a kept connection failed before any reply: sent again on a new one

  void Reset() {
    head.clear();
    sent = 0;
    reader.Reset();
    fd = -1;
    reused = retried = false;
  }
};

}  // namespace loops

struct Transport::Pool {
  TransportOptions options;
  std::shared_ptr<ReplyBudget> budget;  // shared with the transports made beside this one
  std::mutex idleLock;  // guards idle
  // Transfers kept with their handles, reset, for the next calls.
  std::vector<std::unique_ptr<RpcLoops::Transfer>> idle;

  Pool(TransportOptions o, std::shared_ptr<ReplyBudget> b) : options(o), budget(std::move(b)) {}
  // A reset transfer with a handle of this transport; null when none can be made.
  std::unique_ptr<RpcLoops::Transfer> Take();
  void GiveBack(std::unique_ptr<RpcLoops::Transfer> t);
};

struct RpcLoops::Transfer {
  std::shared_ptr<Transport::Pool> pool;
  std::unique_ptr<loops::Handle> h;
  std::string url;
  std::string body;          // owned by an asynchronous call
  std::string_view payload;  // what is sent: `body`, or the waiting caller's text
  PostCallback done;
  bool tls = false;
  std::chrono::milliseconds dialTimeout{0};
  Loop* loop = nullptr;
  size_t slot = 0;  // index in the loop's active list

  loops::Phase phase = loops::Phase::kStart;
  bool dialStarted = false;
  loops::Clock::time_point dialDeadline{};
  std::string peer;       // "<address> port <n>" of the last address dialled
  std::string dialError;  // a failure of our own before curl's connect
  std::array<int, 2> dialFds{-1, -1};  // sockets still connecting (happy eyeballs: two)
  int fd = -1;                          // the socket that connected
  bool connected = false;
  bool ready = false;  // the request may go out
  long status = 0;     // of the last status line
  bool headersDone = false;

  std::string reply;
  size_t maxReply = kMaxReplyBytes;
  size_t charged = 0;  // bytes of the in-flight budget this reply holds
  bool tooLarge = false;
  bool overBudget = false;  // the replies in flight would pass their bound

  // How the call goes out: libcurl's path with `h`, or the loop's own plain one
  // with `plainX` (which stays for later calls). Set by the transport.
  const loops::WirePath* path = nullptr;
  std::unique_ptr<loops::PlainExchange> plainX;

  // Place in the list of its phase's bound.
  loops::BoundHook<Transfer, loops::PhaseBound> phaseAt;
  // Place in the list of the whole-call bound (plain calls only; libcurl keeps
  // that bound for its own).
  loops::BoundHook<Transfer, loops::CallBound> callAt;

  // Back to the state of a fresh transfer, keeping the handle and what the
  // strings hold room for.
  void Reset() {
    pool.reset();
    url.clear();
    body.clear();
    if (body.capacity() > loops::kKeptBodyBytes) std::string().swap(body);  // a rare large request keeps no room
    payload = {};
    done = nullptr;
    tls = false;
    dialTimeout = std::chrono::milliseconds(0);
    loop = nullptr;
    slot = 0;
    phase = loops::Phase::kStart;
    dialStarted = false;
    dialDeadline = {};
    peer.clear();
    dialError.clear();
    dialFds = {-1, -1};
    fd = -1;
    connected = ready = headersDone = tooLarge = overBudget = false;
    maxReply = kMaxReplyBytes;
    charged = 0;  // given back by Finish
    status = 0;
    reply.clear();
    // What a failed call read stays with no kept transfer (a refused 60 MiB
    // reply would otherwise sit in the pool).
    if (reply.capacity() > loops::kKeptBodyBytes) std::string().swap(reply);
    path = nullptr;
    if (plainX) plainX->Reset();
    phaseAt = {};
    callAt = {};
  }

  std::string_view Origin() const {
    // "scheme://host:port" of "scheme://host:port/RPC2"
    const size_t hostAt = url.find("://");
    const size_t pathAt = hostAt == std::string::npos ? std::string::npos : url.find('/', hostAt + 3);
    return std::string_view(url).substr(0, pathAt);
  }
};

namespace loops {

using Transfer = RpcLoops::Transfer;

struct PhaseBound {
  static BoundHook<Transfer, PhaseBound>& Of(Transfer& t) { return t.phaseAt; }
};
struct CallBound {
  static BoundHook<Transfer, CallBound>& Of(Transfer& t) { return t.callAt; }
};

// What differs between libcurl's path (transport.cpp) and the loop's own plain
// one (plain_path.cpp); the rest of a loop (queues, bounds, expiry, stop) is the
// same for both and asks the transfer's path for these.
class WirePath {
 public:
  // Starts `t`, already in the loop's active list; it may end at once.
  virtual void Start(RpcLoops::Loop& l, Transfer& t) const = 0;
  // Whether the whole request has gone out: the loop then waits for headers.
  virtual bool Sent(const Transfer& t) const = 0;
  // The sockets whose pending events may move `t` on before its bound ends it.
  virtual nfds_t Pending(RpcLoops::Loop& l, const Transfer& t, std::array<pollfd, 2>& p) const = 0;
  // Ends `t` with the timeout `why`.
  virtual void TimedOut(RpcLoops::Loop& l, Transfer& t, std::string why) const = 0;
  // Lets go of what `t` holds in the loop, which is stopping; the loop fails it next.
  virtual void Abandon(RpcLoops::Loop& l, Transfer& t) const = 0;

 protected:
  ~WirePath() = default;
};

const WirePath& CurlPath();
const WirePath& PlainPath();

inline void Leave(Transfer& t) {
  if (t.phaseAt.list) t.phaseAt.list->Remove(t);
}

inline void Enter(Transfer& t, Phase phase, PhaseList* list, Clock::time_point due) {
  Leave(t);
  t.phase = phase;
  if (list) list->Append(t, due);
}

// Hands the transfer back before the callback runs, so a call made from the
// callback can take it again; the reply's share of the in-flight budget is
// given back once the callback has run.
void Finish(std::unique_ptr<Transfer> t, Result<std::string> result);
// Takes what a reply of `size` bytes needs from the in-flight budget (in 4 KiB
// steps); false when the budget cannot give it.
bool ChargeReply(Transfer& t, size_t size);
// "replies in flight would pass N bytes"
std::string OverBudgetText();
void FailNow(std::unique_ptr<Transfer> t, std::string_view why);

}  // namespace loops

struct RpcLoops::Loop {
  RpcLoops* owner = nullptr;  // null: a caller thread's loop for its blocking calls
  size_t index = 0;
  http::Multi multi;
  int epfd = -1;
  int wakefd = -1;  // loop threads only

  std::mutex queueLock;  // guards queue, open
  std::vector<std::unique_ptr<Transfer>> queue;
  bool open = false;

  // Idle connections this loop is believed to hold per origin: counted up when a
  // call ends well on a reusing transport, down when a call is sent here. curl
  // may close one meanwhile; the call then dials anew, as it would anyway.
  std::mutex idleLock;  // guards idle
  std::unordered_map<std::string, uint32_t, loops::OriginHash, std::equal_to<>> idle;

  // Loop thread only:
  std::vector<std::unique_ptr<Transfer>> local;  // submitted from this thread
  std::vector<std::unique_ptr<Transfer>> active;
  std::vector<std::unique_ptr<Transfer>> incoming;
  struct FdState {
    uint32_t want = 0;        // epoll events curl waits for; 0: none
    uint32_t registered = 0;  // events in the epoll set; 0: not in it
    bool ours = false;        // opened here: its state is reset on open and close
    Transfer* dialing = nullptr;
    Transfer* plain = nullptr;  // the plain call using the socket
    bool idle = false;          // a kept plain connection, under `idleOrigin`
    std::string idleOrigin;
  };
  std::vector<FdState> fds;
  loops::Clock::time_point curlDue = loops::Clock::time_point::max();
  bool callerDone = false;  // a caller's loop: its call ended, the turn ends
  std::vector<std::pair<std::chrono::milliseconds, std::unique_ptr<loops::PhaseList>>> dialLists;  // one per dial bound
  loops::PhaseList tlsList, uploadList, headerList;
  std::vector<std::pair<std::chrono::milliseconds, std::unique_ptr<loops::CallBoundList>>> callLists;  // one per whole-call bound
  long maxConnects = 0;
  // Kept plain connections by origin, most recent last.
  std::unordered_map<std::string, std::vector<int>, loops::OriginHash, std::equal_to<>> plainIdle;
  size_t plainIdleCount = 0;
  std::vector<char> readBuf;
  std::jthread thread;

  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() { Close(); }

  Status Open(long maxConnects);
  void Close();
  void Run(const std::stop_token& stop);
  void Turn(bool mayWait);
  void AddNew();
  void Act(curl_socket_t s, int mask);
  void RunTimers();
  void AfterAction();
  void OnEvent(int fd, uint32_t events);
  void Reap();
  void Expire(loops::Clock::time_point now);
  void ExpireOne(Transfer& t);
  std::unique_ptr<Transfer> Unlink(Transfer& t);
  void Drain();
  loops::Clock::time_point NextDue() const;
  FdState& Fd(int fd) {
    if (static_cast<size_t>(fd) >= fds.size()) fds.resize(std::max<size_t>(static_cast<size_t>(fd) + 1, fds.size() * 2));
    return fds[static_cast<size_t>(fd)];
  }
  loops::PhaseList* DialList(std::chrono::milliseconds bound) {
    for (auto& [b, list] : dialLists) {
      if (b == bound) return list.get();
    }
    dialLists.emplace_back(bound, std::make_unique<loops::PhaseList>());
    return dialLists.back().second.get();
  }
  loops::CallBoundList* CallList(std::chrono::milliseconds bound) {
    for (auto& [b, list] : callLists) {
      if (b == bound) return list.get();
    }
    callLists.emplace_back(bound, std::make_unique<loops::CallBoundList>());
    return callLists.back().second.get();
  }
  // The plain path (plain_path.cpp).
  void StartPlain(Transfer& t);
  void PlainEvent(Transfer& t, uint32_t events);
  bool PlainSend(Transfer& t);
  void PlainRead(Transfer& t);
  void PlainRetryOrFail(Transfer& t, std::string detail);
  void PlainFail(Transfer& t, std::string detail, ErrorKind kind = ErrorKind::kUnavailable);
  void PlainDone(Transfer& t);
  int TakePlainIdle(std::string_view origin);
  bool KeepPlain(int fd, std::string_view origin);
  void DropPlainIdle(int fd);
  void ClosePlain(int fd);
  void Watch(int fd, uint32_t events);
  void NoteIdle(std::string_view origin);
  bool TakeIdle(std::string_view origin);
  void NoteConnected(Transfer& t, int fd);
  void ForgetDials(Transfer& t);
};

namespace loops {
using Loop = RpcLoops::Loop;
}  // namespace loops

}  // namespace ordanix::rpcs
