// The daemon's body, loaded by the ordanix program once its flags are known to be
// good. The modules set themselves up in a fixed order (configuration first: it may
// end the process for a missing file), then the service shell takes over.
#include "build_info.h"
#include "config/loader.h"
#include "log/logger.h"
#include "models/allocator.h"
#include "ordanix/shell.h"
#include "services/serve.h"

// The program compares this with its own before handing over.
extern "C" __attribute__((visibility("default"))) const char* ordanix_build_token() {
  return ordanix::build::kBuildToken;
}

extern "C" __attribute__((visibility("default"))) int ordanix_daemon_main(int argc, char** argv) {
  using namespace ordanix;
  // Before any thread: large row reads then reuse their memory instead of
  // mapping and faulting it in again on every pass.
  (void)models::TuneAllocator();  // false under tcmalloc, which needs nothing
  if (auto loaded = config::LoadAtStart(argc, argv); !loaded) return config::Report(loaded.error());
  log::Init();
  services::Init();
  shell::Main(argc, argv);
  return 0;
}
