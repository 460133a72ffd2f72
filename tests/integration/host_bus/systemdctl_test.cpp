// Unit listing, active state and unit jobs against a systemd mock on a private
// bus (and a manager of ours on a private socket). The host's systemd is never
// reached: the seams point at nothing before any test runs.
#include "host/systemdctl.h"

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/host_bus/systemd_env.h"
#include "support/process.h"

namespace ordanix::host {
namespace {

using namespace std::chrono_literals;
using testing::MockCall;

// Before main (one thread yet): a call that is not handed the test's bus goes
// nowhere, never to the host's manager.
const bool seamsSafe = [] {
  return ::setenv("ORDANIX_SYSTEMD_PRIVATE_SOCKET", "/nonexistent/ordanix-test/private", 1) == 0 &&
         ::setenv("ORDANIX_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ordanix-test/bus", 1) == 0;
}();

class SystemdCtl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(seamsSafe);
    std::string error;
    bool missing = false;
    if (!bus_.Start(error, missing)) {
      if (missing && !testsupport::InCI()) GTEST_SKIP() << error;
      FAIL() << error;
    }
    o_.privateSocket = bus_.Dir() + "/no-private-socket";
    o_.systemBus = bus_.Address();
  }

  std::vector<std::string> Names(const std::vector<UnitStatus>& units) {
    std::vector<std::string> out;
    for (const auto& u : units) out.push_back(u.Name);
    return out;
  }

  testing::SystemdBus bus_;
  BusOptions o_;  // the mock's bus, handed to every call
};

TEST_F(SystemdCtl, ListByPatternKeepsOrderAndCopiesTheFiveTexts) {
  auto units = ListUnits("zq*", o_);
  ASSERT_TRUE(units) << units.error().Text();
  // Services, sockets and timers alike, in the manager's order; not "ZQ-upper".
  EXPECT_EQ(Names(*units),
            (std::vector<std::string>{"zq-ordanix.service", "zq-web.socket", "zqa.timer", "zq@tenant-1.service",
                                      "zq-starting.service", "zq-reloading.service", "zq-stopping.service",
                                      "zq-noreload.service"}));
  ASSERT_GE(units->size(), 4u);
  EXPECT_EQ((*units)[0], (UnitStatus{"zq-ordanix.service", "Control centre", "loaded", "active", "running"}));
  EXPECT_EQ((*units)[3], (UnitStatus{"zq@tenant-1.service", "Tenant worker 1", "loaded", "failed", "failed"}));
  EXPECT_EQ(json::Write((*units)[1]),
            R"({"name":"zq-web.socket","description":"Console socket","load_state":"loaded",)"
            R"("active_state":"inactive","sub_state":"dead"})");
  // One pattern, no state filter.
  EXPECT_EQ(bus_.Calls(), (std::vector<MockCall>{{"ListUnitsByPatterns", {"[]", "[\"zq*\"]"}}}));
}

TEST_F(SystemdCtl, EmptyOrStarPatternListsEveryUnit) {
  for (std::string_view pattern : {"", "*"}) {
    SCOPED_TRACE(std::string(pattern));
    auto units = ListUnits(pattern, o_);
    ASSERT_TRUE(units) << units.error().Text();
    EXPECT_EQ(units->size(), 18u);
    ASSERT_FALSE(units->empty());
    EXPECT_EQ(units->front().Name, "zq-ordanix.service");
    EXPECT_EQ(units->back().Name, "job-silent.service");
  }
  EXPECT_EQ(bus_.Calls(), (std::vector<MockCall>{{"ListUnits", {}}, {"ListUnits", {}}}));

  auto none = ListUnits("nothing-matches*", o_);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(SystemdCtl, RunningOnlyWhenActive) {
  struct Case {
    const char* unit;
    bool running;
  };
  // Names that need escaping in the object path ("-", ".", "@", a leading digit).
  for (const Case& c : {Case{"zq-ordanix.service", true}, Case{"1st.service", true}, Case{"zqa.timer", true},
                        Case{"zq-web.socket", false}, Case{"zq@tenant-1.service", false},
                        Case{"zq-starting.service", false}, Case{"zq-reloading.service", false},
                        Case{"zq-stopping.service", false}}) {
    SCOPED_TRACE(c.unit);
    auto running = IsServiceRunning(c.unit, o_);
    ASSERT_TRUE(running) << running.error().Text();
    EXPECT_EQ(*running, c.running);
  }
  auto unknown = IsServiceRunning("no-such.service", o_);
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().Text().empty());
}

TEST_F(SystemdCtl, StartStopReloadWaitForTheirJobs) {
  // Stop, stop again (already stopped is still "done"), start, then reload-or-restart
  // of a unit without a reload action, which starts it.
  ASSERT_TRUE(OperateService("zq-ordanix.service", "stop", o_));
  EXPECT_EQ(IsServiceRunning("zq-ordanix.service", o_).value_or(true), false);
  auto again = OperateService("zq-ordanix.service", "stop", o_);
  EXPECT_TRUE(again) << again.error().Text();
  auto start = OperateService("zq-ordanix.service", "start", o_);
  ASSERT_TRUE(start) << start.error().Text();
  EXPECT_EQ(IsServiceRunning("zq-ordanix.service", o_).value_or(false), true);
  auto reload = OperateService("zq-noreload.service", "reload", o_);
  ASSERT_TRUE(reload) << reload.error().Text();
  EXPECT_EQ(IsServiceRunning("zq-noreload.service", o_).value_or(false), true);

  std::vector<MockCall> jobs;
  for (const auto& c : bus_.Calls())
    if (c.method != "ListUnits" && c.method != "GetUnit") jobs.push_back(c);
  // Each job subscribes first; mode "replace"; the name as asked.
  EXPECT_EQ(jobs, (std::vector<MockCall>{{"Subscribe", {}},
                                          {"StopUnit", {"zq-ordanix.service", "replace"}},
                                          {"Subscribe", {}},
                                          {"StopUnit", {"zq-ordanix.service", "replace"}},
                                          {"Subscribe", {}},
                                          {"StartUnit", {"zq-ordanix.service", "replace"}},
                                          {"Subscribe", {}},
                                          {"ReloadOrRestartUnit", {"zq-noreload.service", "replace"}}}));
}

TEST_F(SystemdCtl, JobResultsOtherThanDoneAreErrors) {
  // Each job's JobRemoved comes after one of another job with result "failed":
  // the error must be the one of our job.
  struct Case {
    const char* unit;
    const char* operation;
    const char* text;
  };
  for (const Case& c : {
           Case{"job-canceled.service", "start", "job has been canceled before it finished execution"},
           Case{"job-timeout.service", "stop", "job timeout was reached"},
           Case{"job-failed.service", "reload", "job failed"},
           Case{"job-dependency.service", "start",
                "another job this job has been depending on failed and the job hence has been removed too"},
           Case{"job-skipped.service", "start", "job was skipped because it didn't apply to the units current state"},
           Case{"job-odd.service", "start", "unknown error"},
       }) {
    SCOPED_TRACE(c.unit);
    auto st = OperateService(c.unit, c.operation, o_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
  }
  // A call the manager refuses gives its error.
  auto missing = OperateService("no-such.service", "start", o_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("Unit no-such.service not loaded."), std::string::npos)
      << missing.error().Text();
}

TEST_F(SystemdCtl, JobThatNeverReportsFailsAtTheBound) {
  o_.operationTimeout = 1500ms;
  auto st = OperateService("job-silent.service", "start", o_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kTimeout) << st.error().Text();
}

TEST_F(SystemdCtl, RefusedBeforeAnyCall) {
  struct Case {
    std::string unit;
    std::string operation;
    std::string text;  // "" when only refusal matters
  };
  for (const Case& c : {
           Case{"zq-ordanix.service", "restart", "upsupport operation type"},
           Case{"zq-ordanix.service", "", "upsupport operation type"},
           Case{"zq-ordanix.service", "Start", "upsupport operation type"},
           Case{"zq-ordanix.service", "reload-or-restart", "upsupport operation type"},
           // A NUL would cut the name to another unit's on the wire.
           Case{std::string("zq-ordanix.service\0.evil", 25), "stop", ""},
           Case{std::string(300, 'a') + ".service", "stop", ""},
           Case{"zq-\xff.service", "stop", ""},
       }) {
    SCOPED_TRACE(c.operation);
    auto st = OperateService(c.unit, c.operation, o_);
    ASSERT_FALSE(st);
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().Text(), c.text);
    }
  }
  EXPECT_FALSE(IsServiceRunning(std::string("zq-ordanix.service\0x", 20), o_));
  EXPECT_FALSE(ListUnits(std::string("zq\0*", 4), o_));
  EXPECT_EQ(bus_.Calls(), std::vector<MockCall>{});
  EXPECT_TRUE(IsServiceRunning("zq-ordanix.service", o_).value_or(false));
}

TEST_F(SystemdCtl, UnusablePrivateSocketFallsBackToTheBus) {
  // Absent, a regular file, a socket file nobody listens on.
  const std::string file = bus_.Dir() + "/plain-file";
  testing::WriteFile(file, "not a socket");
  const std::string stale = bus_.Dir() + "/stale";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    close(fd);
  }
  for (const std::string& path : {bus_.Dir() + "/absent", file, stale}) {
    SCOPED_TRACE(path);
    o_.privateSocket = path;
    auto units = ListUnits("zq-ordanix*", o_);
    ASSERT_TRUE(units) << units.error().Text();
    EXPECT_EQ(Names(*units), std::vector<std::string>{"zq-ordanix.service"});
  }
}

TEST_F(SystemdCtl, PrivateSocketComesFirstAndIsClosedAfterEachCall) {
  const std::string path = bus_.Dir() + "/private";
  testing::PrivateManager manager(path);
  ASSERT_TRUE(manager.Listening());
  o_.privateSocket = path;

  auto units = ListUnits("", o_);
  ASSERT_TRUE(units) << units.error().Text();
  EXPECT_EQ(Names(*units), std::vector<std::string>{"private-only.service"});
  // Job signals on a direct connection: no bus, no match at a daemon.
  auto st = OperateService("private-only.service", "start", o_);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(manager.Methods(), (std::vector<std::string>{"ListUnits", "Subscribe", "StartUnit"}));
  EXPECT_EQ(bus_.Calls(), std::vector<MockCall>{});

  // Both connections were closed by us (bounded wait: the server notices on its own thread).
  for (int i = 0; i < 200 && manager.Closed() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(manager.Closed(), 2);
}

TEST_F(SystemdCtl, NeitherConnectionGivesTheBusError) {
  o_.systemBus = "unix:path=" + bus_.Dir() + "/no-bus";
  auto units = ListUnits("zq*", o_);
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().Text().rfind("connect to system bus", 0), 0u) << units.error().Text();
  auto running = IsServiceRunning("zq-ordanix.service", o_);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().Text().rfind("connect to system bus", 0), 0u) << running.error().Text();
  EXPECT_FALSE(OperateService("zq-ordanix.service", "stop", o_));
  EXPECT_EQ(bus_.Calls(), std::vector<MockCall>{});
}

TEST_F(SystemdCtl, CallsFromManyThreadsEachGetTheirOwnAnswer) {
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&wrong, this] {
        for (int i = 0; i < 5; ++i) {
          auto units = ListUnits("zq-ordanix*", o_);
          if (!units || units->size() != 1) ++wrong;
          auto running = IsServiceRunning("zq-stopping.service", o_);
          if (!running || *running) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(JobResultText, Table) {
  EXPECT_EQ(JobResultText("done"), "");
  EXPECT_EQ(JobResultText("failed"), "job failed");
  EXPECT_EQ(JobResultText("Done"), "unknown error");
  EXPECT_EQ(JobResultText(""), "unknown error");
}

}  // namespace
}  // namespace ordanix::host
