// Kept apart from loading: the program's entry parses flags before the rest of the
// daemon is loaded, so that --version answers at once.
#include "config/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "build_info.h"

namespace ordanix::config {

Flags ParseFlags(int argc, char** argv) {
  Flags flags;
  std::vector<std::string> positional;
  CLI::App app("ordanix: the web console's control-centre daemon", "ordanix");
  app.add_option("-c,--conf-file", flags.confFile,
                 "specify the configuration file, default is /usr/quovantix/halvane/etc/vokt.toml");
  app.add_flag("-v,--version", flags.version, "Show build info");
  app.add_option("action", positional, "start, stop, restart, install or uninstall; anything else runs the daemon");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << app.help() << std::flush;
    std::exit(2);
  }
  return flags;
}

void PrintBuildLine() {
  std::printf("Ordanix %s, commit %s, built at %s by %s \n", build::kVersion, build::kCommit, build::kBuildTime,
              build::kBuilder);
  std::fflush(stdout);
}

}  // namespace ordanix::config
