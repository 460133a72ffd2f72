// The quorum lock over three independent servers: exclusion across processes,
// one server down (still held), two down (all 32 attempts fail).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "redis/redis.h"
#include "redis/redlock.h"
#include "redis_env.h"

namespace ordanix::redis {
namespace {

using namespace std::chrono_literals;

class RedlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORDANIX_REQUIRE_REDIS();
    group_ = std::make_unique<testing::RedisGroup>(3);
    ASSERT_TRUE(group_->Ok()) << group_->Problem();
    port_ = group_->Port();
    config::Config c;
    c.Redis.Port = port_;
    c.Redis.User = "";
    c.Redis.Password = "";
    c.Redis.Host = "192.0.2.1";  // redis.host and servers.port are not used by this back end
    c.Servers.Port = 1;
    c.Servers.Hosts = group_->Hosts();
    config::Publish(c);
    redlock_ = NewRedlock();
  }
  void TearDown() override {
    if (redlock_) redlock_->Close();
  }

  std::string Value(size_t server, const std::string& key) {
    auto r = group_->Server(server).Cli({"GET", key});
    std::string v = r.out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  int port_ = 0;
  std::unique_ptr<testing::RedisGroup> group_;
  std::shared_ptr<Redlock> redlock_;
};

TEST_F(RedlockTest, LockIsHeldOnEveryServerAndExcludesOthers) {
  auto m = redlock_->NewMutex("job-a");
  ASSERT_TRUE(m.Lock().has_value());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Value(i, "job-a"), m.Value()) << i;
  auto ttl = group_->Server(0).Cli({"PTTL", "job-a"});
  EXPECT_GT(std::stoll(ttl.out), 7000);
  EXPECT_LE(std::stoll(ttl.out), 8000);

  MutexOptions quick;
  quick.tries = 3;
  auto other = redlock_->NewMutex("job-a", quick);
  auto st = other.Lock();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Value(1, "job-a"), m.Value()) << "a failed attempt leaves the holder's keys alone";

  auto released = m.Unlock();
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(*released);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Value(i, "job-a"), "") << i;
  // Releasing again: nothing of ours is left, so no quorum deleted anything.
  auto twice = m.Unlock();
  ASSERT_TRUE(twice.has_value());
  EXPECT_FALSE(*twice);
}

TEST_F(RedlockTest, OneServerDownStillLocks) {
  group_->Server(1).Stop();
  auto m = redlock_->NewMutex("job-b");
  auto st = m.Lock();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  MutexOptions quick;
  quick.tries = 3;
  auto other = redlock_->NewMutex("job-b", quick);
  EXPECT_FALSE(other.Lock().has_value());
  auto released = m.Unlock();
  ASSERT_TRUE(released.has_value()) << released.error().Text();
  EXPECT_TRUE(*released);
}

TEST_F(RedlockTest, TwoServersDownFailAfterThirtyTwoAttempts) {
  group_->Server(0).Stop();
  group_->Server(2).Stop();
  const auto before = test::CommandCalls(group_->Server(1), "set");
  auto m = redlock_->NewMutex("job-c");
  auto start = Clock::now();
  auto st = m.Lock();
  auto took = Clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("32 attempts"), std::string::npos) << st.error().Text();
  // The live server saw one SET per attempt, and each got key was given back.
  EXPECT_EQ(test::CommandCalls(group_->Server(1), "set") - before, 32);
  EXPECT_EQ(Value(1, "job-c"), "");
  EXPECT_GE(took, 31 * 50ms);
  EXPECT_LT(took, 31 * 250ms + 32 * 1s);  // each attempt is bounded by 5 % of the expiry
}

// TryLock: a majority answering that another holder has the name ends it at
// once (one SET per server, false, what was got given back); a split vote or
// servers down are repeated as Lock repeats them.
TEST_F(RedlockTest, TryLockEndsAtOnceWhenAMajorityHasAnotherHolder) {
  auto holder = redlock_->NewMutex("job-t");
  ASSERT_TRUE(holder.Lock().has_value());
  // The third server lost it (restarted, say): the attempt gets it there only.
  group_->Server(2).Cli({"DEL", "job-t"});
  std::vector<int64_t> before;
  for (size_t i = 0; i < 3; ++i) before.push_back(test::CommandCalls(group_->Server(i), "set"));
  auto other = redlock_->NewMutex("job-t");
  auto got = other.TryLockCtx(Ctx::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(*got);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(test::CommandCalls(group_->Server(i), "set") - before[i], 1) << i;
  EXPECT_EQ(Value(2, "job-t"), "") << "the one got is given back";
  EXPECT_EQ(Value(0, "job-t"), holder.Value());

  // A split vote: one server has another holder's value, one is down, one is
  // free: no majority either way, every attempt is repeated.
  group_->Server(0).Cli({"SET", "job-u", "someone", "PX", "60000"});
  group_->Server(1).Stop();
  MutexOptions few;
  few.tries = 4;
  auto split = redlock_->NewMutex("job-u", few);
  const auto free0 = test::CommandCalls(group_->Server(2), "set");
  auto st = split.TryLockCtx(Ctx::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("4 attempts"), std::string::npos) << st.error().Text();
  EXPECT_EQ(test::CommandCalls(group_->Server(2), "set") - free0, 4);
  EXPECT_EQ(Value(2, "job-u"), "");
}

// UnlockAfter: the keys' lives cut to what is left on every server, and a
// quorum of them still ours.
TEST_F(RedlockTest, UnlockAfterCutsTheLifeOnEveryServer) {
  auto m = redlock_->NewMutex("job-v");
  ASSERT_TRUE(m.Lock().has_value());
  auto r = m.UnlockAfterCtx(Ctx::Background(), 1500ms);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(*r);
  for (size_t i = 0; i < 3; ++i) {
    const auto ttl = std::stoll(group_->Server(i).Cli({"PTTL", "job-v"}).out);
    EXPECT_GT(ttl, 0) << i;
    EXPECT_LE(ttl, 1500) << i;
  }
  auto gone = m.UnlockAfterCtx(Ctx::Background(), 0ms);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(*gone);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Value(i, "job-v"), "") << i;
}

// Three holder processes take the same name in turns; the intervals they record
// must never overlap, with all servers up and with one of them down.
TEST_F(RedlockTest, ProcessesNeverHoldTheSameNameAtOnce) {
  for (int stopped : {0, 1}) {
    SCOPED_TRACE(std::to_string(stopped) + " server(s) down");
    if (stopped) group_->Server(2).Stop();
    testing::TempDir dir;
    std::vector<std::unique_ptr<testing::Child>> holders;
    for (int p = 0; p < 3; ++p) {
      std::vector<std::string> argv = {REDLOCK_HOLDER, std::to_string(port_), "shared-job", "25",
                                       dir / ("held" + std::to_string(p))};
      for (const auto& h : group_->Hosts()) argv.push_back(h);
      holders.push_back(std::make_unique<testing::Child>(argv));
    }
    for (auto& h : holders) EXPECT_EQ(h->Wait(120000ms), 0) << h->Err();

    std::vector<std::pair<long long, long long>> held;
    for (int p = 0; p < 3; ++p) {
      std::ifstream in(dir / ("held" + std::to_string(p)));
      long long a, b;
      size_t n = 0;
      while (in >> a >> b) {
        held.emplace_back(a, b);
        ++n;
      }
      EXPECT_EQ(n, 25u) << "process " << p;
    }
    std::sort(held.begin(), held.end());
    for (size_t i = 1; i < held.size(); ++i)
      EXPECT_GE(held[i].first, held[i - 1].second) << "holdings " << i - 1 << " and " << i << " overlap";
  }
}

}  // namespace
}  // namespace ordanix::redis
