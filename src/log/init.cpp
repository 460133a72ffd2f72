// Start-up of the logging module: the daemon's logger made from the log settings.
// The logger is made once; a later reload of the configuration does not touch it.
// It also takes the configuration's reload warnings, so that an operator sees a
// rejected edit in the log (the configuration module cannot include the logger).
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/stdout.h"
#include "config/config.h"
#include "config/reload_hook.h"
#include "log/install.h"
#include "log/logger.h"

namespace ordanix::log {

void Init() {
  const config::ConfigPtr cfg = config::Cfg();
  const config::Config fallback;
  const auto& lc = cfg ? cfg->Log : fallback.Log;
  const std::string path = base::JoinPath({lc.Path, "ordanix.log"});
  base::PrintLine("logPath:" + path);
  base::Printf("logFile maxSize:{}\n", static_cast<long long>(lc.MaxSize));
  std::fflush(stdout);

  Rotation rotation;
  rotation.file = path;
  rotation.maxSizeMB = lc.MaxSize;
  rotation.maxAgeDays = 15;
  rotation.maxBackups = 30;
  rotation.compress = true;
  rotation.localTime = false;
  auto logger = NewLogger("ordanix", LevelFor(lc.Level), rotation, lc.LogStdout, true);
  logger->Sync();
  Install(std::move(logger));
  // Through L() at each call, so the entry goes to whichever logger is current.
  config::SetReloadWarningHook([](std::string_view message, std::string_view path, std::string_view error) {
    L().Warn(message, String("path", path), String("error", error));
  });
  // Key warnings made while the configuration was first read come now, in order.
  config::SetNoticeHook([](const config::Notice& n) {
    std::vector<Field> fields;
    for (const auto& [key, value] : n.fields) fields.push_back(String(key, value));
    L().Write(n.level == config::Notice::Level::kInfo ? Level::Info : Level::Warn, n.message, fields);
  });
}

}  // namespace ordanix::log
