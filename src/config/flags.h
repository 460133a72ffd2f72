// The command-line flags of ordanix: -c/--conf-file and -v/--version.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ordanix::config {

struct Flags {
  std::string confFile;
  bool version = false;
  std::vector<std::string> positional;  // the arguments that are no flag or flag value, in order
};

// The usage line of --help and of a bad flag: the action comes first, since only
// the first argument is taken as one.
inline constexpr const char* kUsageLine =
    "Usage: ordanix [start|stop|restart|install|uninstall] [-c|--conf-file FILE] [-v|--version]";

// The process must end: what to print and the status. Only the start-up code acts
// on it (Report, then return or exit).
struct ExitRequest {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the flags from the arguments after the program name; positional arguments
// are allowed anywhere and only collected here (the service shell takes the first
// argument as the action). A bad flag asks for status 2
// with the error and the usage on standard error; -h for status 0 with the usage on
// standard output.
Expected<Flags, ExitRequest> ParseFlags(int argc, char** argv);

// The build line for --version, with its trailing " \n".
std::string BuildLine();

// Prints the build line for --version.
void PrintBuildLine();

// Prints the request's texts and returns its status, for the caller to exit with.
int Report(const ExitRequest& request);

}  // namespace ordanix::config
