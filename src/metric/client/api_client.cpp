// php-fpm and nginx status clients (see api_client.h).
#include "metric/client/api_client.h"

#include <fmt/format.h>

#include <stop_token>

#include "base/quote.h"
#include "base/scope_guard.h"

namespace ordanix::metric::client {
namespace {

// Both status clients run through here. A fetch error passes on unchanged; a parse error carries
// the whole body, quoted, and keeps the parser's error beside the text. `parse` gets a body that
// lives only until this call returns, so a result must not point into it.
template <class Stats, class Parse>
Result<Stats> fetchAndParse(const ApiClient& api, const Ctx& ctx, Parse parse) {
  auto body = fetchBody(api, ctx);
  if (!body) return Fail(body.error());
  auto stats = parse(*body);
  if (!stats) {
    return Fail(Error(fmt::format("failed to parse response body {}: {}", base::Quote(*body), stats.error().Text()),
                      stats.error()));
  }
  return std::move(*stats);
}

}  // namespace

Result<std::string> fetchBody(const ApiClient& api, const Ctx& ctx) {
  // Cancelled on every way out: nothing of the request outlives this call.
  std::stop_source cancel;
  // Declared after `cancel` and before `follow`, since both lambdas capture `cancel` by reference:
  // on return `follow` is unregistered first, then the guard requests the stop, and `cancel` goes
  // last.
  const base::ScopeGuard cancelOnExit([&cancel] { cancel.request_stop(); });
  std::stop_callback follow(ctx.stop, [&cancel] { cancel.request_stop(); });

  // The request keeps the caller's deadline but carries the token of `cancel`, which the caller's
  // stop reaches through `follow`.
  auto req = NewRequest(Ctx{ctx.deadline, cancel.get_token()}, "GET", api.apiEndpoint);
  if (!req) return Fail(Error::Wrap("failed to create a get request", req.error()));
  auto res = api.httpClient->Do(*req);
  if (!res) return Fail(Error::Wrap(fmt::format("failed to get {}", api.apiEndpoint), res.error()));
  if (res->status != 200) {
    return Fail(fmt::format("expected {} response, got {}", 200, res->status), ErrorKind::kUnavailable);
  }
  if (res->bodyError) return Fail(Error::Wrap("failed to read the response body", *res->bodyError));
  return std::move(res->body);
}

Result<FpmStats> FpmClient::GetFpmStats(const Ctx& ctx) const {
  return fetchAndParse<FpmStats>(api_, ctx, [](std::string_view b) { return parseFpmStats(b); });
}

Result<StubStats> NginxClient::GetStubStats(const Ctx& ctx) const {
  return fetchAndParse<StubStats>(api_, ctx, [](std::string_view b) { return parseStubStats(b); });
}

}  // namespace ordanix::metric::client
