// runCron against the real php and the console stand-in: the checks before a
// run, the command line and environment, failures, and the locks of
// distributed mode on real Redis servers.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <thread>

#include "cronctl/php_runner.h"
#include "cronctl/shared_state.h"
#include "integration/cronctl/cron_env.h"
#include "support/redis_server.h"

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

TEST_F(RunnerTest, NoPhpEndsTheDaemon) {
  config::Config c;
  tree.Apply(c);
  testing::TempDir empty;
  c.Cron.Path = empty.Path();
  config::Publish(c);
  auto state = std::make_shared<SharedState>();
  state->env.entries = {"PATH=" + empty.Path()};
  state->env.searchPath = empty.Path();
  PhpRunner php(state);
  // Forked, so that the child writes to this test's log file.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(php.runCron("1", "artisan_schedule"), ::testing::ExitedWithCode(1), "");
  auto fatal = logs.WithMsg("[cronIndex] 'php index.php cron tenancy:run' command execution failed");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0]["level"], "fatal");
  EXPECT_NE(fatal[0]["error"].get<std::string>().find("php"), std::string::npos);
}

TEST_F(RunnerTest, RedisLockExcludesJobsOfOneKeyAndReleases) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisServer server;
  ASSERT_TRUE(server.Ok()) << server.Problem();
  auto c = Distributed("redis");
  c.Redis.Host = server.Host();
  c.Redis.Port = server.Port();
  c.Redis.Password.clear();
  c.Redis.User.clear();
  ScopedEnv slow("CONSOLE_SLEEP_MS", "1500");  // longer than the 0-799 ms spread
  Status init;
  auto php = Runner(c, &init);
  ASSERT_TRUE(init) << init.error().Text();
  std::jthread a([&] { php->runCron("cc-7", "index"); });
  std::jthread b([&] { php->runCron("cc-7", "reset_abnormal_progress"); });
  a.join();
  b.join();
  EXPECT_EQ(tree.Records().size(), 1u);
  auto skipped = logs.WithMsg("php cron Command, acquiring lock failed, Others hold the lock, skip");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["lockKey"], "cc-7");
  EXPECT_EQ(logs.WithMsg("php cron Command, acquiring lock succeed").size(), 1u);
  EXPECT_TRUE(logs.WithMsg("php cron Command, release lock failed").empty());
  // The winner released its key; the loser's release removed nothing of it.
  EXPECT_EQ(server.Cli({"EXISTS", "cc-7"}).out, "0\n");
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
  for (size_t i = 0; i < group.Size(); ++i) EXPECT_EQ(group.Server(i).Cli({"EXISTS", "cc-4"}).out, "0\n");

  group.Server(2).Stop();  // two of three still make a quorum
  php->runCron("cc-4", "index");
  EXPECT_EQ(tree.Records().size(), 2u);

  group.Server(1).Stop();  // one of three: every attempt falls short
  php->runCron("cc-4", "index");
  EXPECT_EQ(tree.Records().size(), 2u);
  auto failed = logs.WithMsg("php cron Command, acquiring lock failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lockKey"], "cc-4");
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
