// runCron against the real php and the console stand-in: the checks before a
// run, the command line and environment, failures, and the locks of
// distributed mode on real Redis servers.
#include <gtest/gtest.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <sys/mount.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <thread>

#include "cronctl/dist_lock.h"
#include "cronctl/own_metrics.h"
#include "cronctl/php_runner.h"
#include "cronctl/shared_state.h"
#include "integration/cronctl/cron_env.h"
#include "log/logger.h"
#include "services/status_page.h"
#include "support/redis_server.h"
#include "telemetry/own_metrics.h"

namespace ordanix::cronctl {
namespace {

using itest::ConsoleTree;
using itest::LogCapture;
using itest::ScopedEnv;
using nlohmann::json;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ORDANIX_REQUIRE_PHP(); }
  void TearDown() override { config::Publish(config::Config{}); }

  // A runner for `c`: the child environment from the test's own, the lock back end
  // from the configuration.
  std::shared_ptr<PhpRunner> Runner(config::Config c, Status* init = nullptr) {
    tree.Apply(c);
    config::Publish(c);
    auto state = std::make_shared<SharedState>();
    state->env = BuildChildEnv(c.Cron.Path);
    auto ok = InitRedis(state->locks);
    if (init) *init = ok;
    return std::make_shared<PhpRunner>(state);
  }

  static config::Config Distributed(const std::string& lock) {
    config::Config c;
    c.Cron.CronMode = "Distributed";  // compared lower-cased
    c.Cron.LockType = lock;
    c.Redis.MaxRetries = 0;
    c.Redis.PingTimeout = 1;
    c.Redis.ReadWriteTimeout = 1;
    return c;
  }

  LogCapture logs;
  ConsoleTree tree{"my console's \"dir\""};
  ScopedEnv record{"CONSOLE_RECORD", tree.RecordFile()};
};

TEST_F(RunnerTest, RunsTheExactCommandWithTheChildEnvironment) {
  auto php = Runner({});
  php->runCron("cc-0001", "index");
  php->runCron("17", "artisan_schedule");
  php->runCron("cc-0001", "reset_abnormal_progress");
  const auto recs = tree.Records();
  ASSERT_EQ(recs.size(), 3u) << "entries: " << json(logs.Entries()).dump();
  EXPECT_EQ(recs[0]["script"], "index.php");
  EXPECT_EQ(recs[0]["argv"], json({"cron", "index", "cc_uuid", "cc-0001"}));
  EXPECT_EQ(recs[1]["script"], "artisan");
  EXPECT_EQ(recs[1]["argv"], json({"tenancy:run", "schedule:run", "--tenant=17"}));
  EXPECT_EQ(recs[2]["argv"], json({"cron", "reset_abnormal_progress", "cc_uuid", "cc-0001"}));
  for (const auto& r : recs) {
    EXPECT_EQ(r["path"].get<std::string>().rfind(tree.PhpDir() + ":", 0), 0u) << r["path"];
  }
  const auto started = logs.WithMsg("[cronIndex] run cron index");
  EXPECT_EQ(started.size(), 1u);
  const auto finished = logs.WithMsg("[cronIndex] php cron command finished");
  ASSERT_EQ(finished.size(), 3u);
  // The path with its blanks and quotes is one argument, and the cmd field is the
  // resolved program and its arguments joined by blanks.
  EXPECT_EQ(finished[0]["cmd"], tree.PhpDir() + "/php " + tree.EndpointDir() + "/index.php cron index cc_uuid cc-0001");
  EXPECT_EQ(finished[1]["cmd"],
            tree.PhpDir() + "/php " + tree.WebapiDir() + "/artisan tenancy:run schedule:run --tenant=17");
  EXPECT_EQ(logs.WithMsg("[cronIndex] Waiting for php cron command to finish...").size(), 3u);
}

TEST_F(RunnerTest, FailuresAreLoggedAndSkipped) {
  {
    ScopedEnv exitCode("CONSOLE_EXIT", "3");
    auto php = Runner({});
    php->runCron("cc-9", "index");
  }
  auto failed = logs.WithMsg("[cronIndex] php cron command failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "exit status 3");
  EXPECT_EQ(failed[0]["cmd"], tree.PhpDir() + "/php " + tree.EndpointDir() + "/index.php cron index cc_uuid cc-9");

  std::filesystem::remove(tree.WebapiDir() + "/artisan");
  auto php = Runner({});
  php->runCron("5", "artisan_schedule");
  auto skipped = logs.WithMsg("[cronIndex] run cron artisan_schedule skip,  endpoint not accessable");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["cmd"], tree.WebapiDir() + "/artisan");
  EXPECT_EQ(tree.Records().size(), 1u);  // only the failing index run got as far as php
}

TEST_F(RunnerTest, AlmostFullDiskSkipsTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  testing::TempDir mnt;
  if (::mount("tmpfs", mnt.Path().c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mnt.Path()};
  std::filesystem::copy(tree.EndpointDir(), mnt.Path(), std::filesystem::copy_options::recursive);
  config::Config c;
  tree.Apply(c);
  c.Cron.EndpointDir = mnt.Path();
  config::Publish(c);
  auto state = std::make_shared<SharedState>();
  state->env = BuildChildEnv(c.Cron.Path);
  PhpRunner php(state);
  php.runCron("cc-1", "index");
  auto skipped = logs.WithMsg("[cronIndex] run cron index skip,  endpoint path space is almost full");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["cmd"], mnt.Path() + "/index.php");
  EXPECT_TRUE(tree.Records().empty());
}

// php that cannot be found or executed ends the daemon with the fatal entry.
TEST_F(RunnerTest, PhpThatCannotRunEndsTheDaemon) {
  struct Case {
    const char* what;
    const char* content;  // of <dir>/php; nullptr: no such file
    std::filesystem::perms mode;
  } cases[] = {{"missing", nullptr, std::filesystem::perms::none},
               {"not executable", "#!/bin/sh\nexit 0\n", std::filesystem::perms::owner_read},
               {"not a program", "\x7f\x01garbage", std::filesystem::perms::owner_all}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    config::Config c;
    tree.Apply(c);
    testing::TempDir dir;
    if (k.content) {
      testing::WriteFile(dir.Path() + "/php", k.content);
      std::filesystem::permissions(dir.Path() + "/php", k.mode);
    }
    c.Cron.Path = dir.Path();
    config::Publish(c);
    auto state = std::make_shared<SharedState>();
    state->env.entries = {"PATH=" + dir.Path()};
    state->env.searchPath = dir.Path();
    PhpRunner php(state);
    const size_t before = logs.WithMsg("[cronIndex] 'php index.php cron tenancy:run' command execution failed").size();
    // Forked, so that the child writes to this test's log file.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(php.runCron("1", "artisan_schedule"), ::testing::ExitedWithCode(1), "");
    auto fatal = logs.WithMsg("[cronIndex] 'php index.php cron tenancy:run' command execution failed");
    ASSERT_EQ(fatal.size(), before + 1);
    EXPECT_EQ(fatal.back()["level"], "fatal");
    EXPECT_NE(fatal.back()["error"].get<std::string>().find("php"), std::string::npos);
  }
}

// Descriptors run out while the child is set up (its /dev/null cannot be
// opened): the run is logged at error and skipped, and the daemon goes on; once
// descriptors are free again the next run starts php.
TEST_F(RunnerTest, ResourceShortageAtStartSkipsTheRunOnly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks memory through a pipe of its own, which it
  // cannot make with every descriptor taken, and reports that as a fault.
  GTEST_SKIP() << "not under the sanitizers: their runtime needs free descriptors";
#endif
  auto php = Runner({});
  log::L().Info("log open");  // as in the daemon, before descriptors run out (the log opens on first use)
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 256);
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(3);
        std::vector<int> fds;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
        if (errno != EMFILE) std::_Exit(4);
        php->runCron("cc-1", "index");
        for (int fd : fds) ::close(fd);
        php->runCron("cc-1", "index");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto failed = logs.WithMsg("[cronIndex] 'php index.php cron index' command execution failed");
  ASSERT_EQ(failed.size(), 1u) << json(logs.Entries()).dump();
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_NE(failed[0]["error"].get<std::string>().find("Too many open files"), std::string::npos) << failed[0];
  ASSERT_EQ(tree.Records().size(), 1u);  // the second run only
}

// A script that hangs: up to kMaxRunsInProgress runs of one tenant's job at
// once, later ones skipped with an error; the runs show with their age in the
// own metrics and on the status page. Other jobs and tenants are not held up.
TEST_F(RunnerTest, RunsInProgressAreBoundedAndShown) {
  ScopedEnv slow("CONSOLE_SLEEP_MS", "600000");
  auto php = Runner({});
  std::vector<std::jthread> runs;
  for (int i = 0; i < kMaxRunsInProgress; ++i) runs.emplace_back([&] { php->runCron("cc-h", "index"); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (php->Running() < static_cast<size_t>(kMaxRunsInProgress) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(php->Running(), static_cast<size_t>(kMaxRunsInProgress));
  php->runCron("cc-h", "index");  // one more: returns at once
  auto skipped = logs.WithMsg("[cronIndex] run cron index skip,  too many runs in progress");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "error");
  EXPECT_EQ(skipped[0]["cmd"], tree.EndpointDir() + "/index.php");
  runs.emplace_back([&] { php->runCron("cc-other", "index"); });
  runs.emplace_back([&] { php->runCron("cc-h", "reset_abnormal_progress"); });
  while (php->Running() < static_cast<size_t>(kMaxRunsInProgress) + 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(php->Running(), static_cast<size_t>(kMaxRunsInProgress) + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  size_t held = 0;
  for (const auto& r : cronctl::PhpRunsInProgress()) held += r.job == "index" && r.key == "cc-h";
  EXPECT_EQ(held, static_cast<size_t>(kMaxRunsInProgress));
  std::map<std::string, double> running, oldest;
  double limited = 0;
  for (const auto& f : telemetry::OwnMetrics()->Collect()) {
    for (const auto& m : f.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (f.name == "ordanix_php_runs_in_progress") running[labels["cron_job"]] = m.gauge.value;
      if (f.name == "ordanix_php_run_oldest_seconds") oldest[labels["cron_job"]] = m.gauge.value;
      if (f.name == "ordanix_php_runs_total" && labels["cron_job"] == "index" && labels["outcome"] == "skipped_limit")
        limited = m.counter.value;
    }
  }
  EXPECT_EQ(running["index"], kMaxRunsInProgress + 1);
  EXPECT_EQ(running["reset_abnormal_progress"], 1);
  EXPECT_GE(oldest["index"], 1.0);
  EXPECT_LT(oldest["index"], 60.0);
  EXPECT_GE(limited, 1);

  services::status::Sources none;
  none.tenants = [] { return std::nullopt; };
  none.database = [](const Ctx&) { return services::status::CheckView{}; };
  none.redis = [](const Ctx&) { return std::vector<services::status::CheckView>{}; };
  none.lock = [](const Ctx&) { return services::status::LockView{}; };
  services::status::StatusPage page({.sources = none});
  const std::string html = page.Render();
  EXPECT_NE(html.find("PHP runs in progress (" + std::to_string(kMaxRunsInProgress + 2) + ")"), std::string::npos);
  EXPECT_NE(html.find("<code>cc-other</code>"), std::string::npos);
  EXPECT_NE(html.find("0 min 1 s"), std::string::npos) << html;

  php->Stop();
  runs.clear();
  EXPECT_TRUE(cronctl::PhpRunsInProgress().empty());
}

// A winner whose run ends at once keeps its key for the hold, so a run of the
// same key that tries within it (another host inside its spread) is turned
// away; the key is gone before the job's next slot, and the next run starts.
TEST_F(RunnerTest, RedisLockHoldsAnEarlyEndUntilEveryHostHasTried) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisServer server;
  ASSERT_TRUE(server.Ok()) << server.Problem();
  auto c = Distributed("redis");
  c.Redis.Host = server.Host();
  c.Redis.Port = server.Port();
  c.Redis.Password.clear();
  c.Redis.User.clear();
  Status init;
  auto php = Runner(c, &init);
  ASSERT_TRUE(init) << init.error().Text();
  // The index and reset jobs of one tenant share the key.
  const auto t0 = std::chrono::steady_clock::now();
  php->runCron("cc-7", "index");
  php->runCron("cc-7", "reset_abnormal_progress");
  ASSERT_LT(std::chrono::steady_clock::now() - t0, kPhpLockHold) << "both tried within the hold";
  EXPECT_EQ(tree.Records().size(), 1u);
  auto skipped = logs.WithMsg("php cron Command, acquiring lock failed, Others hold the lock, skip");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["lockKey"], "cc-7");
  EXPECT_EQ(logs.WithMsg("php cron Command, acquiring lock succeed").size(), 1u);
  EXPECT_TRUE(logs.WithMsg("php cron Command, release lock failed").empty());
  // Released to lapse at the hold's end: the key is there, with less than the hold left.
  const long long ttl = std::stoll(server.Cli({"PTTL", "cc-7"}).out);
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, kPhpLockHold.count());
  while (server.Cli({"EXISTS", "cc-7"}).out != "0\n" && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(9)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(std::chrono::steady_clock::now() - t0, kPhpLockHold + std::chrono::milliseconds(500));
  // The reset's hosts never try at one slot: it gives the key back at its end.
  php->runCron("cc-7", "reset_abnormal_progress");
  EXPECT_EQ(server.Cli({"EXISTS", "cc-7"}).out, "0\n");
  php->runCron("cc-7", "index");
  EXPECT_EQ(tree.Records().size(), 3u);
}

TEST_F(RunnerTest, RedisDownAtStartAndMidRunRecovers) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisServer server;
  ASSERT_TRUE(server.Ok()) << server.Problem();
  auto c = Distributed("redis");
  c.Redis.Host = server.Host();
  c.Redis.Port = server.Port();
  c.Redis.Password.clear();
  c.Redis.User.clear();
  server.Stop();
  Status init;
  auto php = Runner(c, &init);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Text().rfind("redis connect error, addr, " + server.Host() + ": [] ", 0), 0u)
      << init.error().Text();

  const auto t0 = std::chrono::steady_clock::now();
  php->runCron("cc-1", "index");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // bounded, no hang
  auto failed = logs.WithMsg("php cron Command, acquiring lock failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lockKey"], "cc-1");
  EXPECT_FALSE(failed[0].value("error", "").empty());
  EXPECT_TRUE(tree.Records().empty());

  // The client kept from start serves the lock once Redis is back.
  ASSERT_TRUE(server.Start());
  php->runCron("cc-1", "index");
  EXPECT_EQ(tree.Records().size(), 1u) << json(logs.Entries()).dump();
}

TEST_F(RunnerTest, LockEdgeCases) {
  ORDANIX_REQUIRE_REDIS();
  {
    // No client could be made (an invalid configuration): the run is skipped.
    auto c = Distributed("redis");
    c.Redis.Type = "";
    Status init;
    auto php = Runner(c, &init);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().Text(), "empty redis type");
    php->runCron("cc-2", "index");
    auto failed = logs.WithMsg("php cron Command, acquiring lock failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "redis client is not available");
    EXPECT_TRUE(logs.WithMsg("php cron Command, release lock failed").empty());
  }
  {
    // Any other lock type: the job runs without a lock.
    auto php = Runner(Distributed("zookeeper"));
    php->runCron("cc-3", "index");
    EXPECT_EQ(tree.Records().size(), 1u);
  }
}

TEST_F(RunnerTest, RedlockRunsWithAQuorumAndFailsWithout) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisGroup group(3);
  ASSERT_TRUE(group.Ok()) << group.Problem();
  auto c = Distributed("redlock");
  c.Servers.Hosts = group.Hosts();
  c.Redis.Port = group.Port();
  c.Redis.Password.clear();
  c.Redis.User.clear();
  auto php = Runner(c);
  php->runCron("cc-4", "index");
  ASSERT_EQ(tree.Records().size(), 1u) << json(logs.Entries()).dump();
  // Held for the hold, on every server, then gone.
  for (size_t i = 0; i < group.Size(); ++i) {
    const long long ttl = std::stoll(group.Server(i).Cli({"PTTL", "cc-4"}).out);
    EXPECT_GT(ttl, 0) << i;
    EXPECT_LE(ttl, kPhpLockHold.count()) << i;
  }
  // Another run of the key within the hold: the servers answer that it is
  // held, so it ends at once with the info entry and no repeat.
  php->runCron("cc-4", "reset_abnormal_progress");
  EXPECT_EQ(tree.Records().size(), 1u);
  auto held = logs.WithMsg("php cron Command, acquiring lock failed, Others hold the lock, skip");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["level"], "info");
  EXPECT_EQ(held[0]["lockKey"], "cc-4");

  group.Server(2).Stop();  // two of three still make a quorum
  php->runCron("cc-5", "index");
  EXPECT_EQ(tree.Records().size(), 2u);
  php->runCron("cc-5", "index");  // held on both servers up: another holder, at once
  EXPECT_EQ(logs.WithMsg("php cron Command, acquiring lock failed, Others hold the lock, skip").size(), 2u);
  EXPECT_TRUE(logs.WithMsg("php cron Command, acquiring lock failed").empty());

  group.Server(1).Stop();  // one of three: every attempt falls short
  php->runCron("cc-6", "index");
  EXPECT_EQ(tree.Records().size(), 2u);
  auto failed = logs.WithMsg("php cron Command, acquiring lock failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lockKey"], "cc-6");
  EXPECT_TRUE(logs.WithMsg("php cron Command, release lock failed").empty());
}

TEST_F(RunnerTest, StopKillsRunningChildren) {
  ScopedEnv slow("CONSOLE_SLEEP_MS", "600000");
  auto php = Runner({});
  std::jthread run([&] { php->runCron("cc-5", "index"); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (php->Running() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(php->Running(), 1u);
  php->Stop();
  run.join();
  EXPECT_EQ(php->Running(), 0u);
  // Ended by the stop, not failed: nothing is logged after the daemon's stop entry.
  EXPECT_TRUE(logs.WithMsg("[cronIndex] php cron command failed").empty());
}

}  // namespace
}  // namespace ordanix::cronctl
