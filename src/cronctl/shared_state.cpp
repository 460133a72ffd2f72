// The child environment and the lock back end. The "redis" client is built and
// pinged in two steps rather than through redis::New, which drops the client
// when the PING fails: a Redis down at boot would then stop every PHP job until
// a restart.
#include "cronctl/shared_state.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "runtime/process.h"

namespace ordanix::cronctl {

namespace {

void appendAbsolute(std::string_view list, const char* from, ChildEnv& out) {
  for (;;) {
    const auto colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      out.searchPath += (out.searchPath.empty() ? "" : ":") + std::string(entry);
    } else {
      out.dropped.push_back({std::string(entry), from});
    }
    if (colon == std::string_view::npos) return;
    list.remove_prefix(colon + 1);
  }
}

}  // namespace

ChildEnv BuildChildEnv(const std::string& phpPath) {
  const char* path = std::getenv("PATH");
  ChildEnv out;
  appendAbsolute(phpPath, "cron.php_path", out);
  if (path) appendAbsolute(path, "PATH", out);
  if (out.searchPath.empty()) out.searchPath = kFallbackSearchPath;
  auto entries = runtime::CurrentEnv();
  entries.push_back("PATH=" + out.searchPath);
  out.entries = runtime::NormalizeEnv(entries);
  return out;
}

bool isDistributedMode() {
  std::string mode = config::Cfg()->Cron.CronMode;
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  return mode == "distributed";
}

Status InitRedis(LockBackend& out) {
  out = {};
  if (!isDistributedMode()) return {};
  auto cfg = config::Cfg();
  const std::string& type = cfg->Cron.LockType;
  if (type == "redlock") {
    out.redlock = redis::NewRedlock();
    return {};
  }
  if (type != "redis") return {};
  auto made = redis::Connect();
  if (!made) return Fail(made.error());
  out.redis = made->client;
  return made->ping;
}

}  // namespace ordanix::cronctl
