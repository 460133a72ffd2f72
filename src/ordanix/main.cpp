// ordanix: the console's control-centre daemon.
//
// Flags are parsed first, so that --version, -h and bad flags answer without
// loading the daemon's body; the body (libordanix_daemon.so) is then loaded from
// <executable's directory>/../lib, the executable's directory, or where it was
// built, in that order.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fs.h"
#include "config/flags.h"

namespace {

constexpr const char* kBodyName = "libordanix_daemon.so";

std::vector<std::string> bodyCandidates() {
  std::vector<std::string> paths;
  if (auto exe = ordanix::common::ExecutableFolder()) {
    paths.push_back(ordanix::common::JoinPath({*exe, "../lib", kBodyName}));
    paths.push_back(ordanix::common::JoinPath({*exe, kBodyName}));
  }
  paths.emplace_back(ORDANIX_DAEMON_BUILD_PATH);
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  if (ordanix::config::ParseFlags(argc, argv).version) {
    ordanix::config::PrintBuildLine();
    return 0;
  }
  std::string errors;
  for (const auto& path : bodyCandidates()) {
    if (!ordanix::common::PathExist(path)) continue;
    void* body = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!body) {
      errors += std::string("\n  ") + dlerror();
      continue;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(dlsym(body, "ordanix_daemon_main"));
    if (!entry) {
      errors += "\n  " + path + ": no entry ordanix_daemon_main";
      continue;
    }
    return entry(argc, argv);
  }
  std::fprintf(stderr, "ordanix: cannot load %s%s\n", kBodyName, errors.empty() ? " (not found)" : errors.c_str());
  return 1;
}
