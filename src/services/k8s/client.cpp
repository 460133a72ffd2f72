// The Kubernetes client on libcurl: one easy handle per call, set up from the
// transport's checked URL parts and in-memory credentials, cleaned up on every
// way out (no connection outlives its call).
//
// What does outlive a call is the TLS session of an https server, for resumption:
// a full handshake (certificate checks, signatures on both sides) costs more than
// the rest of the call. Sessions sit in a curl share handle per exact set of
// credentials and trust settings (server, connect address, CA, verification,
// client certificate and key, token, basic auth, proxy), found by the SHA-256 of
// all of them: a call can only resume a session that a call presenting the very
// same credentials set up, so nothing one kubeconfig unlocks is usable with
// another. The share handle holds sessions only, no connection and no descriptor;
// the least recently used of at most kSessionCaches is dropped.
#include "services/k8s/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "base/percent.h"
#include "config/crypt.h"
#include "http/client.h"
#include "services/k8s/answer.h"

namespace ordanix::services::k8s {

namespace {

using UrlPtr = ordanix::http::Url;

// A part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return std::nullopt;
  std::string s(p);
  curl_free(p);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<UrlPtr> parseUrl(std::string_view what, const std::string& text) {
  UrlPtr u(curl_url());
  if (!u) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return Fail(std::string(what) + " " + '"' + text + "\" is not a URL: " + curl_url_strerror(rc),
                ErrorKind::kInvalidInput);
  return u;
}

bool validServerName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

// Nesting of arrays and objects outside strings; the answer is refused deeper
// than the JSON layer's own bound.
bool withinDepth(std::string_view s, int max) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > max) return false;
    } else if (c == '}' || c == ']') --depth;
  }
  return true;
}

using Json = nlohmann::ordered_json;

std::optional<Json> parseJson(std::string_view body) {
  if (!withinDepth(body, kMaxAnswerDepth)) return std::nullopt;
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Error answers (a Status object) are small; a larger one is not read as a tree.
constexpr std::size_t kMaxErrorTree = 1u << 20;

// A short printable excerpt of an answer that is not what we expected.
std::string excerpt(std::string_view body) {
  std::string out;
  for (char c : body.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : ' ';
  if (body.size() > 200) out += "...";
  return out;
}

struct Sink {
  CURL* easy = nullptr;
  std::string body;
  std::size_t max = 0;
  std::chrono::steady_clock::time_point deadline;
  AnswerHold hold;
  bool over = false;
  bool busy = false;  // no place for a large answer came in time
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->body.size() + len > s->max) {
    s->over = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  std::size_t expected = 0;
  if (s->body.empty()) {
    curl_off_t cl = -1;
    if (curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl > 0)
      expected = static_cast<std::size_t>(std::min<curl_off_t>(cl, static_cast<curl_off_t>(s->max)));
  }
  // Waiting here holds the transfer, and its socket buffers, at what came so far.
  if (!s->hold.Held() && std::max(expected, s->body.size() + len) > kLargeAnswerBytes &&
      !s->hold.Acquire(s->deadline)) {
    s->busy = true;
    return 0;
  }
  if (expected > 0) s->body.reserve(expected);  // one allocation instead of doublings and copies
  s->body.append(data, len);
  return len;
}

// The TLS sessions of one set of credentials.
class SessionCache {
 public:
  SessionCache() : share_(ordanix::http::NewShare()) {
    if (!share_) return;
    CURLSH* sh = share_.get();
    bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lock) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlock) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) share_.reset();  // not in use yet: cannot fail
  }
  // The share goes when no call holds the cache any more, so no easy handle is attached.
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  CURLSH* share() const { return share_.get(); }

 private:
  static std::mutex& mu(curl_lock_data d, void* user) {
    auto* self = static_cast<SessionCache*>(user);
    return self->mu_[static_cast<std::size_t>(d) < self->mu_.size() ? static_cast<std::size_t>(d) : 0];
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user) { mu(d, user).lock(); }
  static void unlock(CURL*, curl_lock_data d, void* user) { mu(d, user).unlock(); }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;  // outlive the share: its cleanup locks
  ordanix::http::Share share_;
};

constexpr std::size_t kSessionCaches = 64;

// Every field is length-prefixed, so that no two different sets give one text.
void keyField(std::string& out, std::string_view v) {
  out += std::to_string(v.size());
  out += ':';
  out += v;
}

// Reading a kubeconfig (yaml-cpp over 8-12 KB) costs as much as the call itself,
// and the console sends the same one again and again. The result of a read is a
// function of the exact bytes alone, so it is kept under their SHA-256 for a
// while: the same checks gave it, and a text that differs in any byte is read
// anew. Refusals are not kept. Each request still makes its own client.
constexpr std::size_t kReadConfigs = 32;
constexpr auto kReadConfigLife = std::chrono::minutes(5);

struct ReadConfig {
  std::shared_ptr<const RestConfig> cfg;
  std::chrono::steady_clock::time_point at;
  std::list<std::string>::iterator order;
};

}  // namespace

struct AnswerPlaces {
  std::mutex mu;  // guards used
  std::condition_variable freed;
  int used = 0;
};

struct ClientState::Caches {
  std::mutex sessionsMu;  // guards sessions and sessionOrder
  std::list<std::string> sessionOrder;  // keys, most recently used first
  std::unordered_map<std::string, std::pair<std::shared_ptr<SessionCache>, std::list<std::string>::iterator>> sessions;
  std::mutex readMu;  // guards read and readOrder
  std::list<std::string> readOrder;  // most recently used first
  std::unordered_map<std::string, ReadConfig> read;

  std::shared_ptr<SessionCache> sessionCache(const std::string& key) {
    std::lock_guard lock(sessionsMu);
    if (auto it = sessions.find(key); it != sessions.end()) {
      sessionOrder.splice(sessionOrder.begin(), sessionOrder, it->second.second);
      return it->second.first;
    }
    auto c = std::make_shared<SessionCache>();
    if (!c->share()) return nullptr;
    if (sessions.size() >= kSessionCaches) {
      sessions.erase(sessionOrder.back());  // calls still using it keep it alive
      sessionOrder.pop_back();
    }
    sessionOrder.push_front(key);
    sessions.emplace(key, std::pair{c, sessionOrder.begin()});
    return c;
  }
};

ClientState::ClientState(CallLimits limits)
    : limits_(limits), places_(std::make_shared<AnswerPlaces>()), caches_(std::make_unique<Caches>()) {}

ClientState::~ClientState() = default;

int ClientState::LargeAnswersInFlight() const {
  std::lock_guard lock(places_->mu);
  return places_->used;
}

Result<std::shared_ptr<const RestConfig>> ClientState::ReadKubeConfig(std::string_view kubeconfig) const {
  Caches& c = *caches_;
  const std::string key = config::DigestOf(config::Digest::SHA256, kubeconfig);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(c.readMu);
    if (auto it = c.read.find(key); it != c.read.end()) {
      if (now - it->second.at < kReadConfigLife) {
        c.readOrder.splice(c.readOrder.begin(), c.readOrder, it->second.order);
        return it->second.cfg;
      }
      c.readOrder.erase(it->second.order);
      c.read.erase(it);
    }
  }
  auto cfg = LoadKubeConfigFromBytes(kubeconfig);
  if (!cfg) return Fail(cfg.error());
  auto shared = std::make_shared<const RestConfig>(std::move(*cfg));
  std::lock_guard lock(c.readMu);
  if (c.read.count(key)) return shared;  // read at the same time by another request
  if (c.read.size() >= kReadConfigs) {
    c.read.erase(c.readOrder.back());
    c.readOrder.pop_back();
  }
  c.readOrder.push_front(key);
  c.read.emplace(key, ReadConfig{shared, now, c.readOrder.begin()});
  return shared;
}

bool AnswerHold::Acquire(std::chrono::steady_clock::time_point deadline) {
  if (held_) return true;
  if (!places_) return false;
  AnswerPlaces& p = *places_;
  std::unique_lock lock(p.mu);
  if (!p.freed.wait_until(lock, deadline, [&] { return p.used < kLargeAnswersAtOnce; })) return false;
  ++p.used;
  held_ = true;
  return true;
}

void AnswerHold::Release() {
  if (!held_) return;
  held_ = false;
  AnswerPlaces& p = *places_;
  {
    std::lock_guard lock(p.mu);
    --p.used;
  }
  p.freed.notify_one();
}

Result<std::string> PathSegment(std::string_view what, std::string_view segment) {
  // curl removes dot segments: a Service named ".." would read the Namespace.
  if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string_view::npos)
    return Fail("invalid " + std::string(what) + " \"" + std::string(segment) +
                    "\": may not be empty, \".\" or \"..\" and may not contain \"/\"",
                ErrorKind::kInvalidInput);
  return base::PercentEncode(segment);
}

// The checked parts of one cluster's configuration; immutable once made.
class Transport {
 public:
  static Result<std::shared_ptr<const Transport>> New(std::shared_ptr<const ClientState> state, const RestConfig& cfg);
  // GET of `path` (already encoded); the answer object as compact JSON.
  Result<Answer> Get(const std::string& path) const;
  const RestConfig& config() const { return cfg_; }

 private:
  std::shared_ptr<const ClientState> state_;
  RestConfig cfg_;
  std::string base_;       // scheme://host:port/prefix, without a final "/"
  std::string connectTo_;  // "name:port:host:port" when tls-server-name is set
  std::string hostField_;  // Host of the server URL, sent when the URL names another
  std::string sessionKey_;  // SHA-256 of the credentials; empty for http
};

Result<std::shared_ptr<const Transport>> Transport::New(std::shared_ptr<const ClientState> state,
                                                      const RestConfig& cfg) {
  ordanix::http::GlobalInit();
  auto t = std::make_shared<Transport>();
  t->state_ = std::move(state);
  t->cfg_ = cfg;
  std::string server = cfg.Host;
  if (server.find("://") == std::string::npos) {
    // A bare host:port is https when the cluster has TLS settings, else http.
    bool tls = !cfg.CAData.empty() || !cfg.CertData.empty() || cfg.Insecure || !cfg.TLSServerName.empty();
    server = (tls ? "https://" : "http://") + server;
  }
  auto u = parseUrl("server", server);
  if (!u) return Fail(u.error());
  std::string scheme = lower(urlPart(u->get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https")
    return Fail("server \"" + cfg.Host + "\": only http and https are spoken", ErrorKind::kInvalidInput);
  if (urlPart(u->get(), CURLUPART_USER) || urlPart(u->get(), CURLUPART_QUERY) ||
      urlPart(u->get(), CURLUPART_FRAGMENT))
    return Fail("server \"" + cfg.Host + "\": may not carry a user, a query or a fragment", ErrorKind::kInvalidInput);
  auto host = urlPart(u->get(), CURLUPART_HOST);
  auto port = urlPart(u->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) return Fail("server \"" + cfg.Host + "\" names no host", ErrorKind::kInvalidInput);
  std::string prefix = urlPart(u->get(), CURLUPART_PATH).value_or("/");
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  std::string urlHost = *host;
  if (!cfg.TLSServerName.empty()) {
    if (!validServerName(cfg.TLSServerName))
      return Fail("tls-server-name \"" + cfg.TLSServerName + "\" is not a host name", ErrorKind::kInvalidInput);
    // libcurl takes the server name from the URL: name the server there and
    // connect to the configured address.
    urlHost = cfg.TLSServerName;
    t->connectTo_ = cfg.TLSServerName + ":" + *port + ":" + *host + ":" + *port;
    t->hostField_ = "Host: " + *host + ":" + *port;
  }
  t->base_ = scheme + "://" + urlHost + ":" + *port + prefix;
  if (scheme == "https") {
    std::string k;
    for (std::string_view f : {std::string_view(t->base_), std::string_view(t->connectTo_),
                               std::string_view(t->hostField_), std::string_view(cfg.CAData),
                               std::string_view(cfg.Insecure ? "insecure" : "verify"), std::string_view(cfg.CertData),
                               std::string_view(cfg.KeyData), std::string_view(cfg.BearerToken),
                               std::string_view(cfg.Username), std::string_view(cfg.Password),
                               std::string_view(cfg.ProxyURL)})
      keyField(k, f);
    t->sessionKey_ = config::DigestOf(config::Digest::SHA256, k);
  }

  if (!cfg.ProxyURL.empty()) {
    auto p = parseUrl("proxy-url", cfg.ProxyURL);
    if (!p) return Fail(p.error());
    std::string ps = lower(urlPart(p->get(), CURLUPART_SCHEME).value_or(""));
    if (ps != "http" && ps != "https" && ps != "socks4" && ps != "socks4a" && ps != "socks5" && ps != "socks5h")
      return Fail("proxy-url \"" + cfg.ProxyURL + "\": only http, https and socks proxies are used",
                  ErrorKind::kInvalidInput);
  }
  return std::shared_ptr<const Transport>(std::move(t));
}

Result<Answer> Transport::Get(const std::string& path) const {
  const CallLimits& limits = state_->Limits();
  const auto start = std::chrono::steady_clock::now();
  const std::string url = base_ + path;
  auto fail = [&](std::string why) { return Fail("Get \"" + url + "\": " + why, ErrorKind::kUnavailable); };

  // Declared before the easy handle, so that the handle is gone before the share.
  std::shared_ptr<SessionCache> sessions = sessionKey_.empty() ? nullptr : state_->caches_->sessionCache(sessionKey_);
  ordanix::http::Easy h = ordanix::http::NewEasy();
  if (!h) return fail("out of memory");
  CURLcode setRc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (CURLcode rc = curl_easy_setopt(h.get(), o, v); rc != CURLE_OK && setRc == CURLE_OK) setRc = rc;
  };
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.hold = state_->NewHold();
  sink.easy = h.get();
  sink.max = limits.maxBody;
  sink.deadline = start + limits.total;

  set(CURLOPT_URL, url.c_str());
  // A P-384 or P-521 exchange costs several times as much on both sides, and the
  // certificates bound the strength at their own level anyway. The kubeconfig's
  // proxy, else the environment's, as other clients of the cluster do.
  if (CURLcode rc = ordanix::http::Apply(h.get(), ordanix::http::Policy{.verify = !cfg_.Insecure,
                                                                        .fastGroups = true,
                                                                        .proxy = cfg_.ProxyURL,
                                                                        .proxyFromEnvironment = true});
      rc != CURLE_OK)
    setRc = rc;
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBody));
  set(CURLOPT_ACCEPT_ENCODING, "");  // what libcurl decodes; the bound applies after decoding
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &sink);

  ordanix::http::Slist headers;
  auto header = [&](const std::string& line) { (void)ordanix::http::Append(headers, line.c_str()); };
  header("Accept: application/json");
  header("User-Agent: ordanix");
  if (!cfg_.BearerToken.empty()) header("Authorization: Bearer " + cfg_.BearerToken);
  if (!hostField_.empty()) header(hostField_);
  set(CURLOPT_HTTPHEADER, headers.get());

  ordanix::http::Slist connectTo;
  if (!connectTo_.empty()) {
    connectTo.reset(curl_slist_append(nullptr, connectTo_.c_str()));
    set(CURLOPT_CONNECT_TO, connectTo.get());
  }

  if (!cfg_.CAData.empty()) {
    curl_blob ca{const_cast<char*>(cfg_.CAData.data()), cfg_.CAData.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &ca);
    // The cluster's CA is the only trust root, as the kubeconfig says.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (cfg_.Insecure) {
    // Nothing is checked: loading the system's CA store would be wasted.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (!cfg_.CertData.empty()) {
    curl_blob cert{const_cast<char*>(cfg_.CertData.data()), cfg_.CertData.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(cfg_.KeyData.data()), cfg_.KeyData.size(), CURL_BLOB_COPY};
    set(CURLOPT_SSLCERT_BLOB, &cert);
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &key);
    set(CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!cfg_.Username.empty() || !cfg_.Password.empty()) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, cfg_.Username.c_str());
    set(CURLOPT_PASSWORD, cfg_.Password.c_str());
  }
  if (sessions) set(CURLOPT_SHARE, sessions->share());
  if (setRc != CURLE_OK) return fail(std::string("setting up the call: ") + curl_easy_strerror(setRc));

  CURLcode rc = curl_easy_perform(h.get());
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    return fail("the answer is larger than " + std::to_string(limits.maxBody) + " bytes");
  if (sink.busy)
    return fail("no room for one more large answer within " + std::to_string(limits.total.count()) + " ms (" +
                std::to_string(kLargeAnswersAtOnce) + " at once)");
  if (rc != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  long code = 0;
  (void)curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);  // set whenever perform succeeded
  h.reset();  // the connection goes before the answer is worked on

  if (code < 200 || code > 299) {
    auto j = sink.body.size() <= kMaxErrorTree ? parseJson(sink.body) : std::nullopt;
    if (j && j->is_object() && j->value("kind", Json()) == "Status") {
      auto m = j->find("message");
      if (m != j->end() && m->is_string() && !m->get_ref<const std::string&>().empty())
        return Fail(m->get<std::string>(), code == 404 ? ErrorKind::kNotFound : ErrorKind::kInvalidInput);
    }
    std::string why = "the server answered HTTP " + std::to_string(code) + " to GET " + path;
    if (!sink.body.empty()) why += ": " + excerpt(sink.body);
    return Fail(why, code == 404 ? ErrorKind::kNotFound : ErrorKind::kUnavailable);
  }
  // Checked as it is and handed on as its own bytes: a tree of 60 MiB of small
  // objects would cost more than ten times the text.
  if (!CompactJsonObject(sink.body)) return fail("the answer is not a JSON object: " + excerpt(sink.body));
  return Answer{std::move(sink.body), std::move(sink.hold)};
}

Result<Answer> Client::GetService(std::string_view ns, std::string_view name) const {
  auto n = PathSegment("namespace", ns);
  if (!n) return Fail(n.error());
  auto s = PathSegment("name", name);
  if (!s) return Fail(s.error());
  return t_->Get("/api/v1/namespaces/" + *n + "/services/" + *s);
}

Result<Answer> Client::GetIngress(std::string_view ns, std::string_view name) const {
  auto n = PathSegment("namespace", ns);
  if (!n) return Fail(n.error());
  auto s = PathSegment("name", name);
  if (!s) return Fail(s.error());
  return t_->Get("/apis/networking.k8s.io/v1/namespaces/" + *n + "/ingresses/" + *s);
}

Result<Answer> Client::GetNode(std::string_view name) const {
  auto s = PathSegment("name", name);
  if (!s) return Fail(s.error());
  return t_->Get("/api/v1/nodes/" + *s);
}

Result<Answer> Client::ListNodes() const { return t_->Get("/api/v1/nodes"); }

const std::string& Client::Namespace() const { return t_->config().Namespace; }
const std::string& DynamicClient::Namespace() const { return t_->config().Namespace; }

Result<Answer> DynamicClient::List(const GroupVersionResource& gvr, std::string_view ns) const {
  std::string path;
  if (gvr.Group.empty()) {
    path = "/api";
  } else {
    auto g = PathSegment("group", gvr.Group);
    if (!g) return Fail(g.error());
    path = "/apis/" + *g;
  }
  auto v = PathSegment("version", gvr.Version);
  if (!v) return Fail(v.error());
  path += "/" + *v;
  if (!ns.empty()) {
    auto n = PathSegment("namespace", ns);
    if (!n) return Fail(n.error());
    path += "/namespaces/" + *n;
  }
  auto r = PathSegment("resource", gvr.Resource);
  if (!r) return Fail(r.error());
  return t_->Get(path + "/" + *r);
}

Result<Client> NewClient(std::shared_ptr<const ClientState> state, std::string_view kubeconfig) {
  auto cfg = state->ReadKubeConfig(kubeconfig);
  if (!cfg) return Fail(cfg.error());
  auto t = Transport::New(std::move(state), **cfg);
  if (!t) return Fail(t.error());
  return Client(std::move(*t));
}

Result<DynamicClient> NewDynamicClient(std::shared_ptr<const ClientState> state, std::string_view kubeconfig) {
  auto cfg = state->ReadKubeConfig(kubeconfig);
  if (!cfg) return Fail(cfg.error());
  auto t = Transport::New(std::move(state), **cfg);
  if (!t) return Fail(t.error());
  return DynamicClient(std::move(*t));
}

}  // namespace ordanix::services::k8s
