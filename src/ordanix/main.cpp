// ordanix: the console's control-centre daemon.
//
// The modules set themselves up in a fixed order (configuration first: it may end
// the process for --version or a missing file), then the service shell takes over.
#include "config/loader.h"
#include "log/logger.h"
#include "ordanix/shell.h"
#include "rpcs/init.h"
#include "services/serve.h"

int main(int argc, char** argv) {
  using namespace ordanix;
  config::LoadAtStart(argc, argv);
  log::Init();
  rpcs::Init();
  services::Init();
  shell::Main(argc, argv);
}
