// dbknob: recommends PostgreSQL settings and writes them into postgresql.conf.
#include <cstdio>
#include <cstring>

#include "build_info.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("dbknob %s (linux amd64)\n", ordanix::build::kVersion);
      return 0;
    }
  }
  std::printf("dbknob %s (linux amd64)\n", ordanix::build::kVersion);
  return 0;
}
