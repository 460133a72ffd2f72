// The HTTP client layer every libcurl caller goes through: the process-wide
// init, owning handles, and one options record with the policy of a client
// (TLS checks, key-exchange groups, protocols, proxy, redirects, body bound).
//
//   http::Easy e = http::NewEasy();                       // null when curl has no memory
//   http::ClientOptions o{.dialTimeout = 3s, .maxBodyBytes = 1 << 20};
//   o.policy = http::Policy{.verify = true};
//   if (CURLcode rc = http::Apply(e.get(), o); rc != CURLE_OK) ...
//
// What each client does with a transfer (its callbacks, its request, its
// bounds in time) stays with the client; only what they must agree on is here.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace ordanix::http {

// libcurl's global init, once per process; the handle makers below call it.
void GlobalInit();

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { (void)curl_multi_cleanup(m); }
};
struct ShareFree {
  // CURLSHE_IN_USE cannot happen: the easy handles using it are gone first.
  void operator()(CURLSH* s) const { (void)curl_share_cleanup(s); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using Share = std::unique_ptr<CURLSH, ShareFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;

Easy NewEasy();
Multi NewMulti();
Share NewShare();

// Appends `line` to `list`; false (the list as it was) when curl has no memory.
bool Append(Slist& list, const char* line);

// The TLS key-exchange groups our clients ask for: the host's usual ones with
// X25519 and P-256 first, which cost a fraction of P-384 and P-521 on both sides
// of every full handshake. Null when the host's OpenSSL lacks one of them (a
// FIPS-only set-up, say): its own list is used then.
const char* KeyExchangeGroups();

// What a client asks of the connection. Every client speaks only http and
// https (redirects included) and never raises signals.
struct Policy {
  bool verify = false;          // check the peer's certificate and host name
  bool tls12 = false;           // TLS 1.2 as the lowest version
  bool fastGroups = false;      // KeyExchangeGroups() first
  bool http11 = false;          // HTTP/1.1 only (else curl's default, HTTP/2 over TLS)
  // A proxy only when asked: `proxy` names it. Without one, none is used unless
  // `proxyFromEnvironment` lets curl take the usual variables.
  std::string proxy{};
  bool proxyFromEnvironment = false;
  long maxRedirects = 0;        // 0: redirects are not followed
};

// One record for every HTTP client. A client reads the fields it has a use for;
// a zero or an empty field means the client's own default (in its header).
struct ClientOptions {
  std::chrono::milliseconds dialTimeout{0};
  bool reuse = true;         // keep connections for later calls
  size_t idleHandles = 0;    // curl handles kept for reuse
  // Bound of a whole call, the body included; 0: none.
  std::chrono::milliseconds callTimeout{0};
  size_t maxBodyBytes = 0;   // a larger reply body is refused, not held
  std::optional<Policy> policy{};
};

// Sets the policy on `e`: protocols, signals, TLS, proxy, redirects. The first
// setting curl refuses is returned (CURLE_OK when all took).
CURLcode Apply(CURL* e, const Policy& p);

}  // namespace ordanix::http
