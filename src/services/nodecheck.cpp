// The node reachability check.
//
// DESIGN: the request's own thread walks the range in ascending order, takes a
// slot of the request's bound and then descriptors of the process-wide probe
// budget (waiting in turn while either is used up), and submits one asynchronous
// "rpc.node_hello" per port to the RPC loops; the completion (`scan`) runs on a
// loop thread, files the port under the request's lock, gives the descriptors and
// the slot back and counts the probe done. The request thread then waits for the
// count to reach zero. So a check holds no thread per probe, only the loops'
// sockets, at most the bound of them, and all checks together hold at most the
// budget: a share of the descriptor limit that leaves the rest of the daemon (the
// log, the key file, PHP spawns, the API's own connections) room to open theirs.
//
// A request with a deadline (the API's write time-out) stops probing a little
// before it, so that the answer still goes out in time: ports whose probe did not
// start or end by then are listed as inactive, and the log says how many. Probes
// still in flight then end by their own bounds and file nothing.
//
// The URL of a probe is built with curl's URL API from the ip text (in brackets
// when it holds a colon), never by pasting the text: a text that is no host (a
// port, path, query, fragment or user part in it, blanks, control bytes) gives no
// URL and the probe counts as inactive without leaving the process.
//
// Each probe is bounded as a whole by the configured transport: its dial bound
// (service.dialer_timeout), the handshake, upload and header bounds and a few
// seconds for the reply body (rpcs::kConfiguredBodyAllowance), 16 s with the
// default settings.
#include "services/nodecheck.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "log/logger.h"
#include "rpcs/helper.h"
#include "rpcs/rpc_client.h"
#include "runtime/net.h"

namespace ordanix::services {
namespace {

std::atomic<int64_t> gBound{kDefaultNodeCheckBound};

// A decimal integer as the whole text: an optional sign, then digits.
std::optional<int64_t> ParseDecimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* p = nullptr;
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  ~CurlText() { curl_free(p); }
};

bool PartIsEmpty(CURLU* u, CURLUPart part) {
  CurlText t;
  return curl_url_get(u, part, &t.p, 0) != CURLUE_OK || t.p == nullptr || t.p[0] == '\0';
}

// Probe URLs for one ip text. The host part is checked once: scheme, host and
// path set through the URL API, the URL read back and parsed anew, and only a URL
// that parses into exactly those parts (no user, query or fragment, the port
// given) is used.
class ProbeUrls {
 public:
  ProbeUrls(const std::string& protocol, const std::string& ip) : protocol_(protocol) {
    // Refused before curl sees it: a C string would end at a NUL byte and
    // probe the host in front of it.
    if (!net::CheckUrlHost(ip)) return;
    const std::string given = ip.find(':') != std::string::npos && !ip.starts_with('[') ? "[" + ip + "]" : ip;
    UrlHandle base(curl_url());
    if (!base || curl_url_set(base.get(), CURLUPART_SCHEME, protocol_.c_str(), 0) != CURLUE_OK ||
        curl_url_set(base.get(), CURLUPART_HOST, given.c_str(), 0) != CURLUE_OK ||
        curl_url_set(base.get(), CURLUPART_PATH, "/RPC2", 0) != CURLUE_OK) {
      return;
    }
    // The host as curl holds it (an IPv6 literal comes back in its short form).
    CurlText host;
    if (curl_url_get(base.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK || !host.p) return;
    host_ = host.p;
    base_ = std::move(base);
    if (!Build(1)) base_.reset();  // the host part alone decides; any port shows it
  }

  // The host text to hand to the call, whose endpoint is then exactly the URL
  // built for `port`; nullopt when no URL can be built.
  std::optional<std::string> HostFor(int64_t port) const {
    if (!base_ || !Build(port)) return std::nullopt;
    return host_;
  }

  // Descriptors one probe may hold: its socket for an address; for a name, the
  // two sockets of a dial to both families and the resolver's pair.
  size_t DescriptorsPerProbe() const {
    if (!base_) return 1;  // nothing is opened: the probe ends at once
    std::string bare = host_.starts_with('[') && host_.size() >= 2 ? host_.substr(1, host_.size() - 2) : host_;
    in6_addr a6{};
    in_addr a4{};
    const bool numeric =
        inet_pton(AF_INET, bare.c_str(), &a4) == 1 || inet_pton(AF_INET6, bare.c_str(), &a6) == 1;
    return numeric ? 1 : 4;
  }

 private:
  bool Build(int64_t port) const {
    UrlHandle u(curl_url_dup(base_.get()));
    const std::string portText = std::to_string(port);
    if (!u || curl_url_set(u.get(), CURLUPART_PORT, portText.c_str(), 0) != CURLUE_OK) return false;
    CurlText url;
    if (curl_url_get(u.get(), CURLUPART_URL, &url.p, 0) != CURLUE_OK || !url.p) return false;
    // The call pastes its endpoint together; it must come out as the URL built here.
    if (rpcs::Endpoint(protocol_, host_, port) != url.p) return false;
    UrlHandle back(curl_url());
    if (!back || curl_url_set(back.get(), CURLUPART_URL, url.p, 0) != CURLUE_OK) return false;
    CurlText backPort;
    CurlText backPath;
    if (curl_url_get(back.get(), CURLUPART_PORT, &backPort.p, 0) != CURLUE_OK || !backPort.p ||
        portText != backPort.p) {
      return false;
    }
    if (curl_url_get(back.get(), CURLUPART_PATH, &backPath.p, 0) != CURLUE_OK || !backPath.p ||
        std::string_view(backPath.p) != "/RPC2") {
      return false;
    }
    return PartIsEmpty(back.get(), CURLUPART_USER) && PartIsEmpty(back.get(), CURLUPART_PASSWORD) &&
           PartIsEmpty(back.get(), CURLUPART_QUERY) && PartIsEmpty(back.get(), CURLUPART_FRAGMENT);
  }

  std::string protocol_;
  std::string host_;
  UrlHandle base_;
};

// Waits on `cv` until `ready` or the context ends; whether `ready` holds.
template <class Pred>
bool WaitWithin(std::condition_variable_any& cv, std::unique_lock<std::mutex>& guard, const Ctx& ctx, Pred ready) {
  if (ctx.deadline) return cv.wait_until(guard, ctx.stop, *ctx.deadline, ready);
  return cv.wait(guard, ctx.stop, ready);
}

// A queue of tokens with a capacity: Put waits while it is full.
class SlotQueue {
 public:
  explicit SlotQueue(int64_t capacity) : capacity_(capacity) {}
  // False when the context ended first.
  bool Put(const Ctx& ctx) {
    std::unique_lock guard(lock_);
    if (!WaitWithin(freed_, guard, ctx, [this] { return used_ < capacity_ || closed_; })) return false;
    ++used_;
    return true;
  }
  void Take() {
    std::lock_guard guard(lock_);
    --used_;
    freed_.notify_one();
  }
  void Close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    freed_.notify_all();
  }

 private:
  const int64_t capacity_;
  std::mutex lock_;  // guards used_, closed_
  std::condition_variable_any freed_;
  int64_t used_ = 0;
  bool closed_ = false;
};

// Probes not yet finished; Wait returns once none is left.
class CompletionCounter {
 public:
  void Add() {
    std::lock_guard guard(lock_);
    ++pending_;
  }
  void Done() {
    std::lock_guard guard(lock_);
    if (--pending_ == 0) zero_.notify_all();
  }
  // False when the context ended first.
  bool Wait(const Ctx& ctx) {
    std::unique_lock guard(lock_);
    return WaitWithin(zero_, guard, ctx, [this] { return pending_ == 0; });
  }

 private:
  std::mutex lock_;  // guards pending_
  std::condition_variable_any zero_;
  int64_t pending_ = 0;
};

// Everything of one request; shared with its probes in flight.
struct Check {
  Check(const rpcs::Clients& rpcIn, std::string protocolIn, std::string ipIn, int64_t bound, int64_t firstIn,
        int64_t lastIn)
      : rpc(rpcIn),
        protocol(std::move(protocolIn)),
        ip(std::move(ipIn)),
        urls(protocol, ip),
        first(firstIn),
        last(lastIn),
        filed(static_cast<size_t>(lastIn - firstIn + 1), false),
        slots(bound) {}

  const rpcs::Clients& rpc;
  const std::string protocol;
  const std::string ip;
  const ProbeUrls urls;
  const int64_t first, last;
  std::mutex resultLock;  // guards result's two lists, filed and closed while probes run
  CheckResult result;
  std::vector<bool> filed;  // per port of the range: its probe ended and was listed
  bool closed = false;      // the answer was taken: later probes list nothing
  CompletionCounter counter;
  SlotQueue slots;

  void File(int64_t port, bool active) {
    std::lock_guard guard(resultLock);
    if (closed) return;
    filed[static_cast<size_t>(port - first)] = true;
    if (active) {
      result.Active->push_back(ActivePeer{ip, port});
    } else {
      result.Inactive->push_back(InactivePeer{ip, port});
    }
  }
  void Finish(DescriptorBudget::Lease& lease) {
    lease.Reset();  // back before the request can see its count reach zero
    slots.Take();
    counter.Done();
  }
  // The answer: ports not listed by now are inactive (ascending, after the
  // others); returns how many those were.
  int64_t Close(CheckResult& out) {
    std::lock_guard guard(resultLock);
    closed = true;
    int64_t cut = 0;
    for (int64_t port = first; port <= last; ++port) {
      if (filed[static_cast<size_t>(port - first)]) continue;
      result.Inactive->push_back(InactivePeer{ip, port});
      ++cut;
    }
    out = std::move(result);
    return cut;
  }
};

// One probe; its completion runs on a loop thread (or here when it cannot start).
void scan(const std::shared_ptr<Check>& check, int64_t port, DescriptorBudget::Lease lease) {
  auto host = check->urls.HostFor(port);
  if (!host) {
    check->File(port, false);
    check->Finish(lease);
    return;
  }
  rpcs::NodeHelloAsync(check->rpc, check->protocol, *host, port, "", true,
                       [check, port, lease = std::move(lease)](Result<int64_t> r) mutable {
                         // Every failure, and a node that greets with -1, is a port that did not answer.
                         check->File(port, r.has_value() && *r != -1);
                         check->Finish(lease);
                       });
}

std::string ProtocolFor(int64_t isSsl) {
  if (isSsl == 0) return "http";
  if (isSsl == 1) return "https";
  auto cfg = config::Cfg();
  return cfg ? cfg->Cron.RpcProtocol : std::string("http");
}

Clock::duration AnswerMargin(Clock::duration left) {
  return std::clamp<Clock::duration>(left / 10, Clock::duration::zero(), kNodeCheckAnswerMargin);
}

CheckResult Invalid() {
  CheckResult r;
  r.Code = -1;
  return r;
}

}  // namespace

void SetNodeCheckBound(int64_t bound) { gBound.store(bound < 1 ? kDefaultNodeCheckBound : bound); }

int64_t NodeCheckBound() { return gBound.load(); }

DescriptorBudget& ProbeBudget() {
  // Sized at first use, after the daemon raised its descriptor limit; never
  // destroyed, as probes may still end on the loop threads while the process exits.
  static DescriptorBudget* const budget = [] {
    const size_t limit = DescriptorLimit();
    auto* made = new DescriptorBudget(ProbeShare(limit));
    log::L().Info("[nodeCheck] probe descriptor budget", log::Int("limit", static_cast<int64_t>(limit)),
                  log::Int("budget", static_cast<int64_t>(made->Capacity())));
    return made;
  }();
  return *budget;
}

CheckResult nodeCheckCommon(const rpcs::Clients& rpc, const Ctx& ctx, DescriptorBudget& budget, const std::optional<std::string>& ip,
                            const std::optional<std::string>& portStart, const std::optional<std::string>& portEnd,
                            const std::optional<std::string>& isSsl) {
  const auto start = ParseDecimal(portStart);
  const auto end = ParseDecimal(portEnd);
  const auto ssl = ParseDecimal(isSsl);
  if (!start || !end || !ssl || *start <= 0 || *end < 2 || *start >= *end || *start > 65534 || *end > 65535) {
    return Invalid();
  }
  // Probing ends early enough for the answer to be written within the deadline.
  Ctx probing = ctx;
  if (ctx.deadline) probing.deadline = *ctx.deadline - AnswerMargin(*ctx.deadline - Clock::now());

  auto check = std::make_shared<Check>(rpc, ProtocolFor(*ssl), ip.value_or(""), NodeCheckBound(), *start, *end);
  const size_t perProbe = check->urls.DescriptorsPerProbe();
  for (int64_t port = *start; port <= *end; ++port) {
    if (!check->slots.Put(probing)) break;
    auto lease = budget.Acquire(perProbe, probing);
    if (!lease) {
      check->slots.Take();
      break;
    }
    check->counter.Add();
    scan(check, port, std::move(*lease));
  }
  (void)check->counter.Wait(probing);  // what has not ended by then is cut below
  check->slots.Close();
  CheckResult result;
  if (const int64_t cut = check->Close(result); cut > 0) {
    log::L().Warn("[nodeCheck] ports not probed in time are listed as inactive", log::String("ip", check->ip),
                  log::Int("port_start", *start), log::Int("port_end", *end), log::Int("cut", cut),
                  log::Bool("stopped", ctx.Stopped()));
  }
  return result;
}

CheckResult nodeCheckCommon(const rpcs::Clients& rpc, const Ctx& ctx, const std::optional<std::string>& ip,
                            const std::optional<std::string>& portStart, const std::optional<std::string>& portEnd,
                            const std::optional<std::string>& isSsl) {
  return nodeCheckCommon(rpc, ctx, ProbeBudget(), ip, portStart, portEnd, isSsl);
}

CheckResult nodeCheckCommon(const rpcs::Clients& rpc, const std::optional<std::string>& ip,
                            const std::optional<std::string>& portStart, const std::optional<std::string>& portEnd,
                            const std::optional<std::string>& isSsl) {
  return nodeCheckCommon(rpc, Ctx::Background(), ProbeBudget(), ip, portStart, portEnd, isSsl);
}

CheckResultV2 ToV2(const CheckResult& r) {
  CheckResultV2 v2;
  v2.Active = r.Active.value_or(std::vector<ActivePeer>{});
  v2.Inactive = r.Inactive.value_or(std::vector<InactivePeer>{});
  return v2;
}

}  // namespace ordanix::services
