// Reading the password from standard input: from a terminal without echo (asked
// twice), from a pipe or file as it comes.
#pragma once

#include <string>

#include "base/error.h"

namespace ordanix::passwd {

// From a pipe or file: everything on `fd` up to end of file, less one final line
// feed ("\n" or "\r\n"), so `echo 'pw' |` and `printf 'pw' |` give the same text.
// Blanks, quotes and backslashes are kept as they are.
Result<std::string> ReadAll(int fd);

// From the terminal on `fd`: prompts on `promptFd`, reads one line with echo off
// (restored on every way out, also on SIGINT, SIGTERM and SIGHUP), twice, and
// fails when the two differ.
Result<std::string> ReadFromTerminal(int fd, int promptFd);

// ReadFromTerminal when `fd` is a terminal, ReadAll otherwise.
Result<std::string> ReadPassword(int fd, int promptFd);

}  // namespace ordanix::passwd
