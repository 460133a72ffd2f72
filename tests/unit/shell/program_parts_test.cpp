// The program's parts start in order and stop without leaving a thread or a
// descriptor behind.
#include <gtest/gtest.h>

#include "config/config.h"
#include "ordanix/program.h"
#include "support/http_client.h"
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

// The program's registry carries the process metrics and the daemon's own from
// the start, and the API's /metrics serves it.
TEST(ProgramParts, MetricsServeTheProcessAndOwnMetricsFromTheStart) {
  testing::TempDir logs, archive;
  config::Config cfg;
  cfg.Cron.Enabled = false;
  cfg.Log.Path = logs.Path();
  cfg.Log.ArchiveDir = archive.Path();
  cfg.Service.IP = "127.0.0.1";
  cfg.Service.Port = testing::FreePort();
  cfg.Api.Timeout = 2;  // the exporter's pages are not there: each fetch gives up soon
  config::Publish(cfg);

  program prg(true);
  prg.StartParts();
  auto r = testing::Http(static_cast<int>(cfg.Service.Port),
                         testing::HttpCall("GET", "/metrics").Timeout(std::chrono::seconds(30)));
  prg.StopParts();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  for (const char* sample : {"process_start_time_seconds ", "ordanix_state_jobs_total{outcome=\"ran\"} ",
                             "ordanix_tenants_running "})
    EXPECT_NE(r->body.find(sample), std::string::npos) << sample << " in\n" << r->body;
}

}  // namespace
}  // namespace ordanix::shell
