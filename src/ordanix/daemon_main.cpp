// The daemon's body, loaded by the ordanix program once its flags are known to be
// good. The modules set themselves up in a fixed order (configuration first: it may
// end the process for a missing file), then the service shell takes over.
#include "config/loader.h"
#include "log/logger.h"
#include "ordanix/shell.h"
#include "rpcs/init.h"
#include "services/serve.h"

extern "C" __attribute__((visibility("default"))) int ordanix_daemon_main(int argc, char** argv) {
  using namespace ordanix;
  config::LoadAtStart(argc, argv);
  log::Init();
  rpcs::Init();
  services::Init();
  shell::Main(argc, argv);
  return 0;
}
