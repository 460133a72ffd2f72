// The HTTP client layer (see client.h).
#include "http/client.h"

#include <openssl/ssl.h>

#include <mutex>

namespace ordanix::http {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy NewEasy() {
  GlobalInit();
  return Easy(curl_easy_init());
}

Multi NewMulti() {
  GlobalInit();
  return Multi(curl_multi_init());
}

Share NewShare() {
  GlobalInit();
  return Share(curl_share_init());
}

bool Append(Slist& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (head == nullptr) return false;
  (void)list.release();  // now owned by the new head
  list.reset(head);
  return true;
}

const char* KeyExchangeGroups() {
  static constexpr const char* kGroups = "X25519:P-256:P-384:P-521";
  static const bool usable = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    bool ok = ctx && SSL_CTX_set1_groups_list(ctx, kGroups) == 1;
    SSL_CTX_free(ctx);
    return ok;
  }();
  return usable ? kGroups : nullptr;
}

CURLcode Apply(CURL* e, const Policy& p) {
  CURLcode first = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (CURLcode rc = curl_easy_setopt(e, o, v); rc != CURLE_OK && first == CURLE_OK) first = rc;
  };
  set(CURLOPT_NOSIGNAL, 1L);
  // libcurl speaks file, dict, gopher, smb and telnet too.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, p.maxRedirects > 0 ? 1L : 0L);
  if (p.maxRedirects > 0) set(CURLOPT_MAXREDIRS, p.maxRedirects);
  if (p.http11) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!p.proxy.empty()) {
    set(CURLOPT_PROXY, p.proxy.c_str());
  } else if (!p.proxyFromEnvironment) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");  // else curl reads no_proxy from the environment on every call
  }
  if (p.tls12) set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, p.verify ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, p.verify ? 2L : 0L);
  if (p.fastGroups) {
    if (const char* groups = KeyExchangeGroups()) set(CURLOPT_SSL_EC_CURVES, groups);
  }
  return first;
}

}  // namespace ordanix::http
