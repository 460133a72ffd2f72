// Standard output of the daemon; see stdout.h.
#include "base/stdout.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

namespace ordanix::base {
namespace {

// Keeps lines from different threads whole should the kernel take a line in parts.
std::mutex stdoutLock;

}  // namespace

// A reader that went away must not end the process with SIGPIPE: the signal is
// held back for this thread during the write and a SIGPIPE the write raised is
// taken off again.
void WriteStdout(std::string_view line) {
  std::lock_guard lock(stdoutLock);
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  std::fflush(stdout);  // what others printed through stdio goes first
  bool broken = false;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) broken = true;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (broken && !wasPending) {
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void PrintLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  WriteStdout(out);
}

}  // namespace ordanix::base
