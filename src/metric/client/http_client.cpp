// libcurl behind the status pages' HTTP client (see http_client.h).
#include "metric/client/http_client.h"

#include <curl/curl.h>

#include <mutex>
#include <utility>

namespace ordanix::metric::client {
namespace {

// What one request shares with its curl callbacks. It lives on RoundTrip's stack and the handle
// holds a bare pointer to it, so it must stay in place until curl_easy_perform returns.
struct Transfer {
  CURL* handle = nullptr;
  const Request* req = nullptr;
  size_t maxBody = 0;
  Response res;
  bool tooLarge = false;
  bool notOk = false;  // a status other than 200: its body is not wanted
};

// curl calls this for each piece of the body. Returning anything but `len` makes curl end the
// transfer with an error, so the flags set here are how RoundTrip tells a wanted stop from a real
// failure.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    t->notOk = true;
    return 0;  // ends the transfer: the status alone decides
  }
  // A body of exactly maxBody bytes passes. With a limit of 1048576 and 1048000 bytes held, a
  // piece of 1000 would make 1049000: it is refused whole and the 1048000 stay in `body`.
  if (t->res.body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->res.body.append(data, len);
  return len;
}

// A nonzero return makes curl give up with CURLE_ABORTED_BY_CALLBACK, which RoundTrip reports as
// "context canceled". The deadline is left to curl's own timeout.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->req->ctx.Stopped() ? 1 : 0;
}

bool HttpScheme(std::string_view url) {
  auto lower = [](std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
  };
  return lower(url, "http://") || lower(url, "https://");
}

}  // namespace

Result<Request> NewRequest(Ctx ctx, std::string method, std::string url) {
  // The method goes into the request line as it stands, where a blank or a line break would split
  // it.
  if (method.empty() || method.find_first_of(" \r\n") != std::string::npos) {
    return Fail("invalid method " + method, ErrorKind::kInvalidInput);
  }
  if (!HttpScheme(url)) return Fail("unsupported protocol scheme in " + url, ErrorKind::kInvalidInput);
  ordanix::http::GlobalInit();
  ordanix::http::Url u(curl_url());
  if (u == nullptr) return Fail("out of memory");
  // Parsed for the check alone: the result is dropped and the request keeps the URL as it was
  // given.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  u.reset();
  if (rc != CURLUE_OK) return Fail(std::string("parse ") + url + ": " + curl_url_strerror(rc), ErrorKind::kInvalidInput);
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.ctx = std::move(ctx);
  return req;
}

// Zero and unset options get their defaults here, so RoundTrip can dereference the policy without
// a test.
CurlTransport::CurlTransport(TransportOptions options) : options_(options) {
  if (options_.maxBodyBytes == 0) options_.maxBodyBytes = kMaxBodyBytes;
  if (options_.idleHandles == 0) options_.idleHandles = 16;
  // Status pages: no certificate check, redirects followed, curl's defaults else.
  if (!options_.policy) options_.policy = ordanix::http::Policy{.maxRedirects = 10};
  ordanix::http::GlobalInit();
}

CurlTransport::~CurlTransport() = default;

// Hands out the handle returned last, whose connections had the least time to go stale. A new one
// is made outside the lock, so other requests need not wait for it.
ordanix::http::Easy CurlTransport::Take() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      ordanix::http::Easy h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return ordanix::http::NewEasy();
}

// With the pool full the handle is not stored, and it is destroyed together with its connections
// when the parameter goes.
void CurlTransport::Give(ordanix::http::Easy handle) const {
  std::lock_guard lock(mu_);
  if (idle_.size() < options_.idleHandles) idle_.push_back(std::move(handle));
}

Result<Response> CurlTransport::RoundTrip(const Request& req) const {
  if (req.ctx.Done()) return Fail(req.ctx.Why());
  ordanix::http::Easy owned = Take();
  if (owned == nullptr) return Fail("curl: no handle");
  CURL* h = owned.get();
  // Options start afresh for every request; the connection cache stays.
  curl_easy_reset(h);

  Transfer t;
  t.handle = h;
  t.req = &req;
  t.maxBody = options_.maxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ordanix::http::Slist headers;
  for (const auto& [name, value] : req.headers.Fields()) {
    (void)ordanix::http::Append(headers, (name + ": " + value).c_str());
  }
  // curl adds "Accept: */*" unless told otherwise; the requests carry only theirs.
  if (!req.headers.Has("Accept")) (void)ordanix::http::Append(headers, "Accept:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method == "GET" ? nullptr : req.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  (void)ordanix::http::Apply(h, *options_.policy);  // no proxy, whatever the environment says
  // curl unpacks gzip before it calls OnBody, so the size limit counts unpacked bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // curl calls the progress function only with this set to 0; without it a stop would go unnoticed
  // during the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (req.ctx.deadline) {
    // Rounded up and kept at 1 or more, because curl takes 0 as no timeout: 0.4 ms left gives 1,
    // and a deadline passed 3 ms ago gives -3, then 1.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*req.ctx.deadline - Clock::now()).count();
    if (left < 1) left = 1;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call in the pool, so it must let go of the header list and of
  // `errbuf` before they are gone. The message is copied out of `errbuf` below for the same
  // reason.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  headers.reset();
  const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // Last use of `h`: once given back, another thread may take the handle at once.
  Give(std::move(owned));

  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(Error("context canceled"));
  // No status means no answer came, which is a failure of the exchange. Once there is a status, a
  // later error becomes `bodyError` in a returned response instead.
  if (status == 0) {
    return Fail(Error(why, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kUnavailable));
  }
  t.res.status = status;
  // OnBody itself cuts off the body of a status other than 200, so that write error is no body
  // error: a 503 page comes back as status 503 with an empty body.
  if (rc != CURLE_OK && !t.notOk) {
    if (t.tooLarge) {
      t.res.bodyError = Error("body exceeds " + std::to_string(options_.maxBodyBytes) + " bytes",
                              ErrorKind::kInvalidInput);
    } else {
      t.res.bodyError = Error(why, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kUnavailable);
    }
  }
  return std::move(t.res);
}

Result<Response> userAgentRoundTripper::RoundTrip(const Request& req) const {
  Request copy = req;  // headers copied with the request; the caller's stay as they were
  copy.headers.Set("User-Agent", agent_);
  auto res = rt_->RoundTrip(copy);
  if (!res) return Fail(Error::Wrap("round trip failed", res.error()));
  return res;
}

Result<Response> HttpClient::Do(const Request& req) const {
  // A limit of zero or less leaves the request's own ctx as the only bound. Otherwise the limit
  // becomes a point in time here, which CurlTransport turns back into the milliseconds left.
  if (timeout_.count() <= 0) return transport_->RoundTrip(req);
  Request bounded = req;
  bounded.ctx = req.ctx.Narrowed(Clock::now() + timeout_);
  return transport_->RoundTrip(bounded);
}

}  // namespace ordanix::metric::client
