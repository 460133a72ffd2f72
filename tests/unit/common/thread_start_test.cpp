// A thread that cannot be made comes back from Start as an error, not as an
// exception through it. Each start runs in a forked child whose address space
// is limited to a little above what it already uses, so that no thread stack
// can be mapped there.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/cron.h"
#include "common/executor.h"
#include "common/watch.h"
#include "support/process.h"

namespace ordanix::common {
namespace {

// The child's exit codes.
constexpr int kReturnedError = 0, kStarted = 1, kOtherError = 2, kThrew = 3;

long addressSpaceInUse() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * ::sysconf(_SC_PAGESIZE);
}

int startUnderTightAddressSpace(const std::function<Status()>& start) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // 1 MiB of room: less than any thread stack glibc maps by default.
    const rlim_t limit = static_cast<rlim_t>(addressSpaceInUse()) + (1 << 20);
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(kOtherError);
    int code = kOtherError;
    try {
      auto ok = start();
      if (ok) code = kStarted;
      else if (ok.error().Text().find("thread") != std::string::npos) code = kReturnedError;
    } catch (...) {
      code = kThrew;
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ThreadStart, AFailedThreadIsAnErrorOfStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here leaves";
#else
  ordanix::testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<Status()> start;
  };
  const Case cases[] = {
      {"cron timer",
       [] {
         Executor runs;
         CronTimer timer(runs);
         return timer.Start();
       }},
      {"dir watcher",
       [&] {
         DirWatcher watcher(WatchSpec{.dir = dir.Path()}, [](const WatchEvent&) {});
         return watcher.Start();
       }},
  };
  for (const auto& c : cases) {
    const int code = startUnderTightAddressSpace(c.start);
    if (code == kStarted) GTEST_SKIP() << c.name << ": the limit left room for a thread here";
    EXPECT_EQ(code, kReturnedError) << c.name << " (3: the exception left Start)";
  }
#endif
}

}  // namespace
}  // namespace ordanix::common
