// cmdRunner and httpRunner. The HTTP runner counts a call as answered once the
// status line and headers are in, and aborts the transfer there, so a console
// that sends a large or endless body never holds a pool worker.
#include "cronctl/runners.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "http/client.h"
#include "log/logger.h"
#include "runtime/net.h"
#include "runtime/process.h"

namespace ordanix::cronctl {
namespace {

// What the header callback learned; `done` is set at the blank line that ends
// the headers of a final (non-1xx) answer.
struct Answer {
  std::string status;
  bool done = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // "HTTP/1.1 200 OK\r\n" -> "200 OK"
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    a->status.assign(rest);
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // An interim answer (100 Continue) is followed by the final one.
    if (!a->status.empty() && a->status[0] == '1') return size * n;
    a->done = true;
    return 0;  // ends the transfer before the body
  }
  return size * n;
}

size_t dropBody(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::string StateURL(const config::Config& cfg, const std::string& objUUID, bool online, const std::string& ccUUID) {
  return fmt::format("{}://{}/cron/update_state/{}/node_status/{}/params_placeholder/cc_uuid/{}", cfg.Cron.Protocol,
                     net::UrlAuthority(cfg.Cron.TaskServer, cfg.Cron.TaskPort), objUUID, online ? 1 : 0, ccUUID);
}

std::vector<std::string> StateArguments(const std::string& endpointDir, const std::string& objUUID, bool online,
                                        const std::string& ccUUID) {
  return {endpointDir + "/index.php", "cron",           "update_state", objUUID, "node_status",
          online ? "1" : "0",         "params_placeholder", "cc_uuid",  ccUUID};
}

void cmdRunner(const models::Res& res, bool online, const std::string& ccUUID, const ChildEnv& env, const Ctx& ctx) {
  const auto& L = log::L();
  auto cfg = config::Cfg();
  const std::string status = online ? "1" : "0";
  L.Debug("[updateState] Obj Status", log::String("status", status), log::String("Obj name", res.ObjName),
          log::Bool("online", online));

  runtime::SpawnOptions o;
  // Looked up at every run, so a php installed later is found; when none is
  // there the start fails below with the reason.
  auto php = runtime::FindProgram("php", env.searchPath);
  o.argv.push_back(php ? *php : std::string("php"));
  for (auto& a : StateArguments(cfg->Cron.EndpointDir, res.ObjUUID, online, ccUUID)) o.argv.push_back(std::move(a));
  o.env = env.entries;
  const std::string command = runtime::CommandLine(o.argv);
  L.Debug("[updateState] " + command);

  std::optional<Error> failed;
  std::optional<runtime::Process> proc;
  if (!php) {
    failed = php.error();
  } else if (auto p = runtime::Spawn(o); !p) {
    failed = p.error();
  } else {
    proc.emplace(std::move(*p));
  }
  if (failed) {
    L.Error("[updateState] cmdRunner(fail to exec state cmd)", log::Err(*failed), log::String("command", command));
  }
  L.Debug("[updateState] cmdRunner(Waiting for state command to finish...)", log::String("uuid", res.ObjUUID),
          log::String("name", res.ObjName));
  if (proc) {
    auto st = proc->Wait(ctx);
    if (!st) {
      failed = st.error();
    } else if (!st->Ok()) {
      failed = Error(st->Describe());
    }
  } else {
    failed = Error("exec: not started");
  }
  if (failed) {
    L.Debug("[updateState] cmdRunner(State Command finished)", log::Err(*failed), log::String("uuid", res.ObjUUID));
  } else {
    L.Debug("[updateState] cmdRunner(State Command finished)", log::String("uuid", res.ObjUUID));
  }
}

void httpRunner(const models::Res& res, bool online, const std::string& ccUUID) {
  const auto& L = log::L();
  auto cfg = config::Cfg();
  const std::string url = StateURL(*cfg, res.ObjUUID, online, ccUUID);
  L.Debug("[updateState] Obj Status", log::String("task endpoint", url), log::Int("status", online ? 1 : 0),
          log::String("Obj name", res.ObjName), log::Bool("online", online));

  http::Easy curl = http::NewEasy();
  if (!curl) {
    L.Error("[updateState] httpRunner(fail to exec http state task)", log::String("error", "curl_easy_init failed"),
            log::String("http_url", url));
    return;
  }
  CURL* c = curl.get();
  Answer answer;
  char why[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // The proxy variables of the daemon's environment are not for the console.
  (void)http::Apply(c, http::Policy{.http11 = true});
  // No keep-alive: the server is told so, and the connection is not kept.
  http::Slist headers;
  (void)http::Append(headers, "Connection: close");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  if (cfg->Cron.TaskTimeout > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg->Cron.TaskTimeout * 1000));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, dropBody);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, why);

  CURLcode rc = curl_easy_perform(c);
  if (!answer.done && rc == CURLE_OK) answer.done = true;  // headers without the blank line callback
  if (!answer.done) {
    std::string text = why[0] ? std::string(why) : std::string(curl_easy_strerror(rc));
    L.Error("[updateState] httpRunner(fail to exec http state task)",
            log::String("error", "Get \"" + url + "\": " + text), log::String("http_url", url));
    return;
  }
  L.Debug("[updateState] httpRunner(http state task finished)", log::String("uuid", res.ObjUUID),
          log::String("name", res.ObjName), log::String("http_status", answer.status));
  // Closing a body that was never read cannot fail here: the connection is
  // dropped with the client.
}

}  // namespace ordanix::cronctl
