// The child environment and the lock back end. The "redis" client is built and
// pinged in two steps rather than through redis::New, which drops the client
// when the PING fails: a Redis down at boot would then stop every PHP job until
// a restart.
#include "cronctl/shared_state.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/process.h"
#include "config/config.h"

namespace ordanix::cronctl {

ChildEnv BuildChildEnv(const std::string& phpPath) {
  const char* path = std::getenv("PATH");
  ChildEnv out;
  out.searchPath = phpPath + ":" + (path ? path : "");
  auto entries = common::CurrentEnv();
  entries.push_back("PATH=" + out.searchPath);
  out.entries = common::NormalizeEnv(entries);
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
