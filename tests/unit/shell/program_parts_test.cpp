// The program's parts start in order and stop without leaving a thread or a
// descriptor behind.
#include <gtest/gtest.h>

#include "config/config.h"
#include "ordanix/program.h"
#include "support/process.h"
#include "support/runtime_counts.h"

namespace ordanix::shell {
namespace {

using testing::FdCount;
using testing::ThreadBaseline;
using testing::ThreadCount;
using testing::ThreadCountSettlesAt;

TEST(ProgramParts, StartThenStopLeavesNoThreadOrDescriptor) {
  testing::TempDir logs, archive;
  config::Config cfg;
  cfg.Cron.Enabled = false;
  cfg.Log.Path = logs.Path();  // the two directory watchers watch these
  cfg.Log.ArchiveDir = archive.Path();
  cfg.Pprof.Enabled = true;
  cfg.Pprof.IP = "127.0.0.1";
  cfg.Pprof.Port = 0;  // any free port
  cfg.Service.IP = "127.0.0.1";
  cfg.Service.Port = 0;
  config::Publish(cfg);

  const int threads = ThreadBaseline();
  const int fds = FdCount();
  for (int round = 0; round < 2; ++round) {
    program prg(true);
    prg.StartParts();
    // The REST API, the profiling endpoint and the watchers run: their threads and
    // descriptors exist.
    EXPECT_GT(ThreadCount(), threads);
    EXPECT_GT(FdCount(), fds);
    prg.StopParts();
    EXPECT_TRUE(ThreadCountSettlesAt(threads)) << ThreadCount();
    EXPECT_EQ(FdCount(), fds);
  }
}

}  // namespace
}  // namespace ordanix::shell
