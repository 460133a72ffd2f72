// A thread that cannot be made comes back from Start as an error, not as an
// exception through it.
#include <gtest/gtest.h>

#include <functional>

#include "runtime/cron.h"
#include "runtime/executor.h"
#include "runtime/watch.h"
#include "support/process.h"
#include "support/thread_start.h"

namespace ordanix::runtime {
namespace {

using ordanix::testing::kStartReturnedError;
using ordanix::testing::kStartSucceeded;

TEST(ThreadStart, AFailedThreadIsAnErrorOfStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  ordanix::testing::TempDir dir;
  struct Case {
    const char* name;
    // The objects are built inside the function, so they also live and end within the helper's
    // call.
    std::function<Status()> start;
  };
  const Case cases[] = {
      {"cron timer",
       [] {
         // Declared before the timer that refers to it, so it is destroyed after it.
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
    const int code = ordanix::testing::StartWithoutRoomForAThread(c.start);
    // A start that succeeds proves nothing about the failure path, so the test is skipped, not
    // failed; the cases after it are then left out too.
    if (code == kStartSucceeded) GTEST_SKIP() << c.name << ": the limit left room for a thread here";
    EXPECT_EQ(code, kStartReturnedError) << c.name << " (3: the exception left Start)";
  }
#endif
}

}  // namespace
}  // namespace ordanix::runtime
