// Start-up of the RPC client: the shared transports from the loaded configuration.
#include "rpcs/init.h"

#include "config/config.h"
#include "rpcs/transport.h"

namespace ordanix::rpcs {

void Init() {
  auto cfg = config::Cfg();
  MakeSharedTransports(cfg ? cfg->Service.DialerTimeout : 1, cfg ? cfg->Service.MaxRoutineNum : 500);
}

}  // namespace ordanix::rpcs
