// Runs the REST API as the daemon does (route table, the three filters, gzip,
// the "[encoding-filter]" log line to a file) on a free loopback port for wrk;
// prints the port, then runs until standard input closes.
//   services_bench_serve LOG_FILE
#include <unistd.h>

#include <cstdio>

#include "log/logger.h"
#include "services/serve.h"

int main(int argc, char** argv) {
  using namespace ordanix;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LOG_FILE\n", argv[0]);
    return 2;
  }
  log::Rotation r;
  r.file = argv[1];
  log::SetForTesting(log::NewLogger("ordanix", log::Level::Info, r, false, true));
  services::Init();
  auto o = services::ApiServerOptions();
  o.port = 0;
  o.maxConnections = 4096;
  services::ApiServer api(o);
  if (auto ok = api.Start(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().Text().c_str());
    return 1;
  }
  std::printf("io %zu\nport %d\n", o.ioThreads, api.Port());  // after the bound that Init prints
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  api.Stop();
  return 0;
}
