// The pool's limits and its handling of broken connections, against a fake driver.
#include "models/pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "unit/models/fake_driver.h"

namespace ordanix::models {
namespace {

using testing::FakeConnector;
using testing::FakeState;
using namespace std::chrono_literals;

// Every test gets its own state and pool, so counters start at zero. state comes first because the
// pool's initialiser uses it.
class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  Pool pool{std::make_unique<FakeConnector>(state, Dialect::Postgres)};

  // `n` statements at once, each on its own thread.
  std::vector<char> RunConcurrently(int n) {
    std::vector<char> ok(n);  // not vector<bool>: its bits share words across threads
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      // i is captured by value, so each thread writes its own element and no lock is needed.
      threads.emplace_back([&, i] { ok[i] = pool.Exec("SELECT 1", {}).has_value(); });
    }
    for (auto& t : threads) t.join();
    return ok;
  }
};

TEST_F(PoolTest, OpensOnDemandOnlyAndNeverPingsOnHandOut) {
  // Building the pool has opened nothing yet.
  EXPECT_EQ(state->opened, 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Exec("SELECT 1", {}));
  EXPECT_EQ(state->opened, 1);  // the idle connection is reused
  EXPECT_EQ(state->pings, 0);
  EXPECT_EQ(state->execs, 5);
}

TEST_F(PoolTest, AppliesTheSchemaToEveryNewConnection) {
  pool.SetSchema("tenant_a");
  ASSERT_TRUE(pool.Exec("SELECT 1", {}));
  std::lock_guard lock(state->mu);
  EXPECT_EQ(state->schemas, std::vector<std::string>{"tenant_a"});
}

TEST_F(PoolTest, NeverOpensMoreThanMaxOpen) {
  pool.SetMaxOpenConns(3);
  // The idle cap matches the open cap so that returned connections are kept. With a lower one,
  // some would be closed and reopened, and the total in opened could pass 3 without the limit
  // being broken.
  pool.SetMaxIdleConns(3);
  state->hold = 30ms;
  auto ok = RunConcurrently(12);
  for (char b : ok) EXPECT_TRUE(b);
  EXPECT_LE(state->maxInFlight, 3);
  EXPECT_LE(state->opened, 3);
  EXPECT_GT(pool.Stats().waitCount, 0);
}

TEST_F(PoolTest, UnlimitedWhenMaxOpenIsZeroOrLess) {
  pool.SetMaxOpenConns(0);
  // Long enough for all eight statements to overlap, so none finds an idle connection and each
  // opens its own.
  state->hold = 100ms;
  RunConcurrently(8);
  EXPECT_EQ(state->opened, 8);
  EXPECT_EQ(pool.Stats().waitCount, 0);
}

TEST_F(PoolTest, KeepsAtMostMaxIdle) {
  struct Case {
    int64_t maxIdle;
    int64_t wantIdle;
  };
  // Zero and negative caps both keep nothing, and a cap of 10 cannot keep more than the six
  // connections that were opened.
  for (Case c : {Case{2, 2}, Case{0, 0}, Case{-1, 0}, Case{10, 6}}) {
    auto st = std::make_shared<FakeState>();
    Pool p(std::make_unique<FakeConnector>(st, Dialect::Postgres));
    p.SetMaxOpenConns(0);
    p.SetMaxIdleConns(c.maxIdle);
    st->hold = 80ms;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back([&] { ASSERT_TRUE(p.Exec("SELECT 1", {})); });
    for (auto& t : threads) t.join();
    // A thread that starts late may reuse a connection, so fewer than six may have been opened.
    // With six opened and a cap of 2, two stay idle and four are closed.
    const int64_t want = std::min<int64_t>(c.wantIdle, st->opened);
    EXPECT_EQ(p.Stats().idle, want) << "max_idle " << c.maxIdle;
    EXPECT_EQ(st->closed, st->opened - want) << "max_idle " << c.maxIdle;
    EXPECT_EQ(p.Stats().open, want);
  }
}

TEST_F(PoolTest, IdleNeverExceedsMaxOpen) {
  pool.SetMaxOpenConns(0);
  pool.SetMaxIdleConns(5);
  state->hold = 80ms;
  RunConcurrently(5);
  ASSERT_EQ(pool.Stats().idle, 5);
  // Lowering the open limit trims the idle connections at once, without waiting for another
  // statement: of five, three are closed.
  pool.SetMaxOpenConns(2);
  EXPECT_EQ(pool.Stats().idle, 2);
  EXPECT_EQ(state->closed, 3);
}

TEST_F(PoolTest, ReturnedConnectionGoesToAWaiterBeforeTheIdleCap) {
  // With no idle connections kept, a waiter still gets the one that comes back
  // instead of it being closed and another opened.
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(0);
  state->hold = 150ms;
  auto ok = RunConcurrently(3);
  for (char b : ok) EXPECT_TRUE(b);
  EXPECT_EQ(state->opened, 1);
  EXPECT_EQ(state->closed, 1);  // only after the last statement
}

TEST_F(PoolTest, WaitForAFreeConnectionIsBounded) {
  pool.SetMaxOpenConns(1);
  pool.SetWaitTimeout(150ms);
  state->hold = 600ms;
  std::thread holder([&] { EXPECT_TRUE(pool.Exec("SELECT 1", {})); });
  // Gives the holder time to take the only connection, which it then keeps for 600ms, far beyond
  // the 150ms wait limit.
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  auto r = pool.Exec("SELECT 2", {});
  auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().error.Text().find("no free connection"), std::string::npos) << r.error().error.Text();
  // The lower bound shows that the call did wait, the upper one that it gave up before the holder
  // was done.
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 500ms);
  // A waiter that timed out has to leave the count, too.
  EXPECT_EQ(pool.Stats().waiting, 0);
}

TEST_F(PoolTest, BrokenConnectionIsDiscardedAndTheStatementRunsOnceMoreOnAFreshOne) {
  pool.SetMaxIdleConns(2);
  state->hold = 50ms;
  RunConcurrently(2);  // two idle connections, both "dead" after a restart
  state->hold = 0ms;
  ASSERT_EQ(pool.Stats().idle, 2);
  const int openedBefore = state->opened;
  state->breakNext = 1;
  auto r = pool.Exec("SELECT 1", {});
  ASSERT_TRUE(r) << r.error().error.Text();
  EXPECT_EQ(state->opened, openedBefore + 1);  // the retry did not take the other idle one
  EXPECT_EQ(pool.Stats().brokenClosed, 1);
  // Two statements to fill the pool, the one that broke, and its retry.
  EXPECT_EQ(state->execs, 4);
}

TEST_F(PoolTest, RetriesABrokenConnectionOnlyOnce) {
  // More failures than there are attempts, so the first try and the retry both break. Both
  // connections are discarded, which leaves none open.
  state->breakNext = 5;
  auto r = pool.Exec("SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().broken);
  EXPECT_EQ(state->execs, 2);
  EXPECT_EQ(pool.Stats().open, 0);
}

TEST_F(PoolTest, StatementErrorsAreNotRetried) {
  state->failQuery = true;
  auto r = pool.Exec("SELECT * FROM missing", {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().broken);
  EXPECT_EQ(state->execs, 1);
  EXPECT_EQ(pool.Stats().idle, 1);  // the connection itself is fine
}

// With a limit of 1, a slot still held by the failed open would leave the second statement waiting
// for a connection that nobody can return.
TEST_F(PoolTest, AFailedOpenFreesItsSlot) {
  pool.SetMaxOpenConns(1);
  state->failOpen = true;
  EXPECT_FALSE(pool.Exec("SELECT 1", {}));
  EXPECT_EQ(pool.Stats().open, 0);
  state->failOpen = false;
  EXPECT_TRUE(pool.Exec("SELECT 1", {}));
}

TEST_F(PoolTest, ABrokenConnectionLetsAWaiterOpenANewOne) {
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  state->hold = 100ms;
  // One of the three statements breaks the only connection. Its slot has to become free so that a
  // second one can be opened, and the remaining work shares that one: two opened in all, never two
  // at a time.
  state->breakNext = 1;
  auto ok = RunConcurrently(3);
  for (char b : ok) EXPECT_TRUE(b);
  EXPECT_EQ(state->opened, 2);
  EXPECT_LE(state->maxInFlight, 1);
}

}  // namespace
}  // namespace ordanix::models
