// The service shell's part of start-up: everything main does after the modules
// set themselves up (configuration, logging, RPC, REST API).
#pragma once

#include <string>

namespace ordanix::shell {

// Builds the service, carries out an action or runs the daemon; never returns.
[[noreturn]] void Main(int argc, char** argv);

// Ends the process with `status` without running destructors: the daemon's other
// threads are not waited for. Flushes standard output and the daemon's log first.
[[noreturn]] void Exit(int status);

// "[prog arg ...]": the argument list as the shell echoes it.
std::string FormatArgs(int argc, char** argv);

// When the first argument is no action but a later one (not a flag's value) is an
// action word: the line that says it is not taken as one and how to write it, with
// the action moved to the front. Empty otherwise.
std::string MisplacedActionLine(int argc, char** argv);

}  // namespace ordanix::shell
