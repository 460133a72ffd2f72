// Kept apart from loading: the program's entry parses flags before the rest of the
// daemon is loaded, so that --version answers at once.
#include "config/flags.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "build_info.h"

namespace ordanix::config {

namespace {

class UsageFirst : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override { return std::string(kUsageLine) + "\n"; }
};

}  // namespace

Expected<Flags, ExitRequest> ParseFlags(int argc, char** argv) {
  Flags flags;
  CLI::App app("ordanix: the web console's control-centre daemon", "ordanix");
  app.formatter(std::make_shared<UsageFirst>());
  app.add_option("-c,--conf-file", flags.confFile,
                 "specify the configuration file, default is /usr/quovantix/halvane/etc/vokt.toml");
  app.add_flag("-v,--version", flags.version, "Show build info");
  app.add_option("action", flags.positional,
                 "start, stop, restart, install or uninstall, as the first argument (ordanix install -c FILE); "
                 "anything else, or an action word after another argument, runs the daemon");
  // Unknown flags are reported below in the order given (the parser's own
  // message lists them backwards).
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(ExitRequest{0, app.help(), ""});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(ExitRequest{2, "", std::string(e.what()) + "\n" + app.help()});
  }
  if (const auto extra = app.remaining(); !extra.empty()) {
    std::string list;
    for (const auto& a : extra) list += (list.empty() ? "" : " ") + a;
    return std::unexpected(ExitRequest{
        2, "",
        std::string(extra.size() > 1 ? "The following arguments were not expected: "
                                     : "The following argument was not expected: ") +
            list + "\n" + app.help()});
  }
  return flags;
}

std::string BuildLine() {
  return fmt::format("Ordanix {}, commit {}, built at {} by {} \n", build::kVersion, build::kCommit, build::kBuildTime,
                     build::kBuilder);
}

void PrintBuildLine() {
  std::fputs(BuildLine().c_str(), stdout);
  std::fflush(stdout);
}

int Report(const ExitRequest& request) {
  // Standard output first, as the messages have always come.
  std::fwrite(request.out.data(), 1, request.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(request.err.data(), 1, request.err.size(), stderr);
  std::fflush(stderr);
  return request.status;
}

}  // namespace ordanix::config
