// Test helper: log_stdout_probe <file> <count> [nostdout]
// Prints "before", logs <count> info entries (to standard output as well unless
// "nostdout"), prints "after".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/logger.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  namespace log = ordanix::log;
  const bool toStdout = !(argc > 3 && std::string(argv[3]) == "nostdout");
  log::Rotation r;
  r.file = argv[1];
  auto logger = log::NewLogger("ordanix", log::Level::Info, r, toStdout, true);
  std::printf("before\n");  // through stdio, still buffered when the first entry goes out
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) logger->Info("probe entry", log::Int("n", i));
  std::printf("after\n");
  return 0;
}
