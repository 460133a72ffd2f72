// The cluster client against a real three-master cluster: redirects by MOVED
// and ASK (with scripts the target node does not know yet), and a node gone.
#include <gtest/gtest.h>

#include <set>

#include "redis/redis.h"
#include "redis/redislock.h"
#include "redis_env.h"

namespace ordanix::redis {
namespace {

using namespace std::chrono_literals;

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class RedisClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORDANIX_REQUIRE_REDIS();
    cluster_ = std::make_unique<testing::RedisCluster>(3);
    ASSERT_TRUE(cluster_->Ok()) << cluster_->Problem();
    config::Publish(test::ClusterConfig(*cluster_));
    auto r = New();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    store_ = *r;
    bridge_ = dynamic_cast<clusterBridge*>(store_->Rdb.get());
    ASSERT_NE(bridge_, nullptr);
  }
  void TearDown() override {
    if (store_) store_->Rdb->Close();
  }

  size_t NodeIndex(const std::string& addr) {
    for (size_t i = 0; i < cluster_->Size(); ++i)
      if (cluster_->Node(i).Addr() == addr) return i;
    ADD_FAILURE() << "unknown node " << addr;
    return 0;
  }
  size_t OwnerOf(const std::string& key) {
    auto a = bridge_->Client().MasterOf(KeySlot(key), Ctx::Background());
    EXPECT_TRUE(a.has_value());
    return a ? NodeIndex(*a) : 0;
  }
  std::string Id(size_t node) { return Trimmed(cluster_->Node(node).Cli({"CLUSTER", "MYID"}).out); }
  // Moves `slot` from node `from` to node `to` with its keys, on every node.
  void FinishMove(uint16_t slot, size_t to) {
    for (size_t i = 0; i < cluster_->Size(); ++i)
      ASSERT_EQ(Trimmed(cluster_->Node(i).Cli({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", Id(to)}).out), "OK");
  }

  std::unique_ptr<testing::RedisCluster> cluster_;
  std::shared_ptr<Redis> store_;
  clusterBridge* bridge_ = nullptr;
};

TEST_F(RedisClusterTest, KeysReachEveryMaster) {
  std::set<size_t> owners;
  for (int i = 0; i < 30; ++i) {
    std::string key = "spread-" + std::to_string(i);
    ASSERT_TRUE(store_->Rdb->Do({"SET", key, std::to_string(i)}).has_value());
    owners.insert(OwnerOf(key));
    // The owner holds it: a plain redis-cli on that node reads it without a redirect.
    EXPECT_EQ(Trimmed(cluster_->Node(OwnerOf(key)).Cli({"GET", key}).out), std::to_string(i));
  }
  EXPECT_EQ(owners.size(), 3u);
  EXPECT_TRUE(store_->checkConnection(1s).has_value());
}

TEST_F(RedisClusterTest, MovedSlotIsFollowedAndTheMapRefreshed) {
  const std::string key = "moving-key";
  ASSERT_TRUE(store_->Rdb->Do({"SET", key, "v1"}).has_value());
  const uint16_t slot = KeySlot(key);
  const size_t from = OwnerOf(key), to = (from + 1) % 3;
  auto& src = cluster_->Node(from);
  auto& dst = cluster_->Node(to);
  const std::string s = std::to_string(slot);
  ASSERT_EQ(Trimmed(dst.Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", Id(from)}).out), "OK");
  ASSERT_EQ(Trimmed(src.Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", Id(to)}).out), "OK");
  ASSERT_EQ(Trimmed(src.Cli({"MIGRATE", dst.Host(), std::to_string(dst.Port()), key, "0", "5000"}).out), "OK");
  FinishMove(slot, to);

  // The client still routes the slot to the old owner, which answers MOVED.
  auto got = store_->Rdb->Do({"GET", key});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->str, "v1");
  EXPECT_EQ(OwnerOf(key), to) << "the slot map is reloaded after MOVED";
}

TEST_F(RedisClusterTest, AskRedirectSendsAskingAndTheFullScript) {
  const std::string key = "asked-lock";
  const uint16_t slot = KeySlot(key);
  const size_t from = OwnerOf(key), to = (from + 2) % 3;
  auto& src = cluster_->Node(from);
  auto& dst = cluster_->Node(to);
  const std::string s = std::to_string(slot);
  ASSERT_EQ(Trimmed(dst.Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", Id(from)}).out), "OK");
  ASSERT_EQ(Trimmed(src.Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", Id(to)}).out), "OK");
  ASSERT_EQ(dst.Cli({"SCRIPT", "FLUSH"}).status, 0);

  // The key is not on the old owner, so it answers ASK; the importing node takes
  // the script only after ASKING, and only in full since it has never seen it.
  auto lock = NewRedisLock(store_, key);
  lock.SetExpire(8);
  auto acquired = lock.Acquire();
  ASSERT_TRUE(acquired.has_value()) << acquired.error().Text();
  EXPECT_TRUE(*acquired);
  EXPECT_EQ(Trimmed(dst.Cli({"CLUSTER", "COUNTKEYSINSLOT", s}).out), "1");
  EXPECT_EQ(Trimmed(src.Cli({"CLUSTER", "COUNTKEYSINSLOT", s}).out), "0");

  auto released = lock.Release();
  ASSERT_TRUE(released.has_value()) << released.error().Text();
  EXPECT_TRUE(*released);
  EXPECT_EQ(Trimmed(dst.Cli({"CLUSTER", "COUNTKEYSINSLOT", s}).out), "0");
  FinishMove(slot, to);
}

TEST_F(RedisClusterTest, NodeGoneFailsItsKeysOnlyAndWithinTheBound) {
  std::string onGone, onLive, lockKey;
  for (int i = 0; onGone.empty() || onLive.empty() || lockKey.empty(); ++i) {
    std::string k = "gone-" + std::to_string(i);
    if (OwnerOf(k) == 0)
      onGone = k;
    else
      (onLive.empty() ? onLive : lockKey) = k;
  }
  ASSERT_TRUE(store_->Rdb->Do({"SET", onLive, "alive"}).has_value());
  cluster_->Node(0).Stop();

  auto start = Clock::now();
  auto dead = store_->Rdb->Do({"GET", onGone});
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_FALSE(dead.has_value());
  EXPECT_NE(dead.error().Text().find(cluster_->Node(0).Addr()), std::string::npos) << dead.error().Text();

  auto live = store_->Rdb->Do({"GET", onLive});
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  EXPECT_EQ(live->str, "alive");
  auto lock = NewRedisLock(store_, lockKey);
  lock.SetExpire(8);
  EXPECT_TRUE(lock.Acquire().value_or(false));
}

}  // namespace
}  // namespace ordanix::redis
