// The command-line flags of ordanix: -c/--conf-file and -v/--version.
#pragma once

#include <string>

namespace ordanix::config {

struct Flags {
  std::string confFile;
  bool version = false;
};

// Parses the flags from the arguments after the program name; positional arguments
// (the action) are allowed anywhere and ignored here. A bad flag prints the error
// and the usage to standard error and exits 2; -h prints the usage and exits 0.
Flags ParseFlags(int argc, char** argv);

// Prints the build line for --version.
void PrintBuildLine();

}  // namespace ordanix::config
