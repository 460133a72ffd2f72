// ordanix: the console's control-centre daemon.
//
// Flags are parsed first, so that --version, -h and bad flags answer without
// loading the daemon's body; the body (libordanix_daemon.so) is then loaded from
// <executable's directory>/../lib, the executable's directory, or where it was
// built, in that order. The first body found must come from the same build as the
// program (a copied program would otherwise run another build's body).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"
#include "build_info.h"
#include "config/flags.h"

namespace {

constexpr const char* kBodyName = "libordanix_daemon.so";

std::vector<std::string> bodyCandidates() {
  std::vector<std::string> paths;
  if (auto exe = ordanix::base::ExecutableFolder()) {
    paths.push_back(ordanix::base::JoinPath({*exe, "../lib", kBodyName}));
    paths.push_back(ordanix::base::JoinPath({*exe, kBodyName}));
  }
  paths.emplace_back(ORDANIX_DAEMON_BUILD_PATH);
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = ordanix::config::ParseFlags(argc, argv);
  if (!flags) return ordanix::config::Report(flags.error());
  if (flags->version) {
    ordanix::config::PrintBuildLine();
    return 0;
  }
  std::string errors;
  std::string looked;
  for (const auto& path : bodyCandidates()) {
    looked += "\n  " + path;
    if (!ordanix::base::PathExist(path)) continue;
    void* body = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!body) {
      errors += std::string("\n  ") + dlerror();
      continue;
    }
    using Token = const char* (*)();
    auto token = reinterpret_cast<Token>(dlsym(body, "ordanix_build_token"));
    if (!token || std::strcmp(token(), ordanix::build::kBuildToken) != 0) {
      // Not another candidate: the first body found is the one an operator installed.
      std::fprintf(stderr, "ordanix: %s is from another build than this program (%s); install both from one build\n",
                   path.c_str(), token ? token() : "no build token");
      return 1;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(dlsym(body, "ordanix_daemon_main"));
    if (!entry) {
      errors += "\n  " + path + ": no entry ordanix_daemon_main";
      continue;
    }
    return entry(argc, argv);
  }
  if (errors.empty())
    std::fprintf(stderr, "ordanix: cannot load %s (not found); looked in:%s\n", kBodyName, looked.c_str());
  else
    std::fprintf(stderr, "ordanix: cannot load %s%s\n", kBodyName, errors.c_str());
  return 1;
}
