// dbknob's command line: the fifteen flags, their help texts and parsing.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "tuner/engine.h"

namespace ordanix::tuner {

inline constexpr int kExitUsage = 2;

struct CommandLine {
  Options options;
  bool version = false;
};

// Parses the arguments after the program name. Help goes to `out` and gives
// exit status 0; an unknown flag or a bad value prints the error and the usage
// to `err` and gives 2. Either way the status is returned instead of a record.
std::variant<CommandLine, int> ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                                std::ostream& err);

// "dbknob <version> (<os> <arch>)", the operating system and processor the
// program was built for.
std::string VersionLine();

}  // namespace ordanix::tuner
