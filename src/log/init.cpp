// Start-up of the logging module: the daemon's logger made from the log settings.
// The logger is made once; a later reload of the configuration does not touch it.
#include <cstdio>

#include "common/fs.h"
#include "config/config.h"
#include "log/install.h"
#include "log/logger.h"

namespace ordanix::log {

void Init() {
  const config::ConfigPtr cfg = config::Cfg();
  const config::Config fallback;
  const auto& lc = cfg ? cfg->Log : fallback.Log;
  const std::string path = common::JoinPath({lc.Path, "ordanix.log"});
  std::printf("logPath:%s\n", path.c_str());
  std::printf("logFile maxSize:%lld\n", static_cast<long long>(lc.MaxSize));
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
}

}  // namespace ordanix::log
