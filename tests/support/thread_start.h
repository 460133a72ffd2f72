// Runs a part's Start in a forked child whose address space is limited to a
// little above what it already uses, so that no thread stack can be mapped
// there: the start must come back as an error that names the thread, not as
// an exception through it. The sanitizers reserve more than such a limit
// leaves; tests skip under them.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/error.h"

namespace ordanix::testing {

// The child's exit codes.
inline constexpr int kStartReturnedError = 0, kStartSucceeded = 1, kStartOtherError = 2, kStartThrew = 3;

inline long AddressSpaceInUse() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * ::sysconf(_SC_PAGESIZE);
}

// One of the codes above, or -1 when the child did not exit.
inline int StartWithoutRoomForAThread(const std::function<Status()>& start) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // 1 MiB of room: less than any thread stack glibc maps by default.
    const rlim_t limit = static_cast<rlim_t>(AddressSpaceInUse()) + (1 << 20);
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(kStartOtherError);
    int code = kStartOtherError;
    try {
      auto ok = start();
      if (ok) code = kStartSucceeded;
      else if (ok.error().Text().find("thread") != std::string::npos) code = kStartReturnedError;
    } catch (...) {
      code = kStartThrew;
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace ordanix::testing
