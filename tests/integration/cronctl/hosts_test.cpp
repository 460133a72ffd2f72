// Several control-centre hosts on one console database and one Redis, each a
// controller with its own name in its children's environment (CONSOLE_DAEMON),
// in distributed mode. With the "redis" lock and a console whose runs end at
// once (well inside the 0-799 ms spread of the hosts' attempts), every (tenant,
// ten-second slot) of "index" runs exactly once, and no two runs of one key
// overlap: the winner keeps the key until every host has tried.
#include <gtest/gtest.h>

#include <thread>

#include "cronctl/controller.h"
#include "integration/cronctl/cron_env.h"
#include "integration/models/console_db.h"
#include "support/redis_server.h"

namespace ordanix::cronctl {
namespace {

using itest::ConsoleTree;
using itest::LogCapture;
using itest::ScopedEnv;
using itest::TallyRuns;
using models::itest::Backend;
using models::itest::ConsoleDb;
using nlohmann::json;

TEST(HostsTest, RedisLockRunsEverySlotOnceAcrossThreeHosts) {
  ORDANIX_REQUIRE_PHP();
  ORDANIX_REQUIRE_REDIS();
  if (auto why = models::itest::Missing(Backend::Postgres)) {
    if (std::getenv("CI")) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  LogCapture logs;
  auto console = ConsoleDb::Start(Backend::Postgres);
  ASSERT_TRUE(console) << console.error();
  testing::RedisServer redis;
  ASSERT_TRUE(redis.Ok()) << redis.Problem();
  ConsoleTree tree;
  ScopedEnv record("CONSOLE_RECORD", tree.RecordFile());

  auto c = (*console)->Settings();
  c.DB.DBName = (*console)->DbName();
  c.Cron.CronIndexInterval = 300;
  c.Cron.CronMode = "distributed";
  c.Cron.LockType = "redis";
  c.Redis.Host = redis.Host();
  c.Redis.Port = redis.Port();
  c.Redis.User.clear();
  c.Redis.Password.clear();
  tree.Apply(c);
  config::Publish(c);

  std::vector<std::unique_ptr<Controller>> hosts;
  for (const char* name : {"host-a", "host-b", "host-c"}) {
    ScopedEnv daemon("CONSOLE_DAEMON", name);  // taken into that host's child environment at Start
    hosts.push_back(std::make_unique<Controller>());
    ASSERT_TRUE(hosts.back()->Start());
  }
  // Whole slots only: from the next ten-second boundary on, for 40 s.
  const double t0 = std::ceil(static_cast<double>(::time(nullptr)) / 10.0) * 10.0 + 10.0;
  const double t1 = t0 + 40.0;
  ASSERT_TRUE(tree.WaitRecords(
      [&](const std::vector<json>&) { return static_cast<double>(::time(nullptr)) >= t1 + 4.0; },
      std::chrono::seconds(80)));
  for (auto& h : hosts) h->Stop();
  config::Publish(config::Config{});

  const auto t = TallyRuns(tree.Records());
  EXPECT_EQ(t.overlaps, 0);
  int inWindow = 0;
  for (const auto& key : {"cc-0001", "cc-0002"}) {
    for (double s = t0; s < t1; s += 10.0) {
      const auto slot = std::make_pair(std::string(key), static_cast<int64_t>(s) / 10);
      EXPECT_EQ(t.slots.count(slot) ? t.slots.at(slot) : 0, 1) << key << " at " << s;
      ++inWindow;
    }
  }
  EXPECT_EQ(inWindow, 8);
  EXPECT_GE(t.daemons.size(), 2u) << "the lock should spread runs over the hosts";
  // Every host but the winner was turned away in every slot.
  EXPECT_GE(logs.WithMsg("php cron Command, acquiring lock failed, Others hold the lock, skip").size(), 2u * inWindow);
  EXPECT_TRUE(logs.WithMsg("php cron Command, acquiring lock failed").empty());
}

}  // namespace
}  // namespace ordanix::cronctl
