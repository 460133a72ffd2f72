// The statement bound holds against servers that stop answering: a PostgreSQL
// whose postmaster is stopped (so the cancel request can never be answered), a
// MariaDB statement that sleeps or trickles its rows past the bound, and
// PostgreSQL through the ODBC driver. The bound is shortened to 2 s here.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <future>
#include <thread>

#include "integration/models/console_db.h"
#include "models/cancel.h"
#include "models/connection_text.h"
#include "models/engine.h"

namespace ordanix::models {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::MariaDbServer;
using testsupport::PgServer;

constexpr auto kBound = 2s;
// What a loaded machine may add to the bound: far below what any of the faults
// took (the whole sleep, or until the postmaster resumed).
constexpr auto kSlack = 6s;

// An engine with the short bound, made before any connection is opened.
std::shared_ptr<Engine> BoundedEngine(const config::Config& cfg, std::string_view dbName) {
  config::Publish(cfg);
  auto text = BuildConnectionText(cfg.DB, dbName);
  if (!text) return nullptr;
  auto e = initEngine(dbName, *text);
  if (!e) return nullptr;
  (*e)->SetStatementTimeout(kBound);
  return *e;
}

struct Timed {
  Result<Rows> rows;
  Clock::duration took;
};
Timed RunTimed(Engine& e, const std::string& sql) {
  const auto start = Clock::now();
  auto rows = e.Exec(sql, {});
  return {std::move(rows), Clock::now() - start};
}

// Stops a process now and resumes it when it goes, also when the test fails.
class Stopped {
 public:
  explicit Stopped(int pid) : pid_(pid) { ok_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  ~Stopped() { Resume(); }
  void Resume() {
    if (ok_) ::kill(pid_, SIGCONT);
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  int pid_;
  bool ok_ = false;
};

bool WaitFor(const std::function<bool()>& cond, Clock::duration limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (cond()) return true;
  }
  return cond();
}

config::Config PgSettings(const PgServer& pg, int maxIdle) {
  config::Config c;
  c.DB.Driver = "postgres";
  c.DB.Host = "127.0.0.1";
  c.DB.Port = pg.port();
  c.DB.User = pg.user();
  c.DB.Password = pg.password();
  c.DB.SSL = false;
  c.DB.MaxConn = 15;
  c.DB.MaxIdle = maxIdle;
  return c;
}

TEST(PgStatementBound, AStoppedPostmasterCannotHoldAStatementPastTheBound) {
  ORDANIX_SKIP_IF_MISSING(PgServer::Missing());
  auto pg = PgServer::Start();
  ASSERT_TRUE(pg) << pg.error();
  constexpr int kStatements = kMaxCancelsInFlight + 3;
  auto engine = BoundedEngine(PgSettings(**pg, kStatements + 1), "postgres");
  ASSERT_NE(engine, nullptr);
  // Connections cannot be opened while the postmaster is stopped: open them first.
  ASSERT_TRUE(itest::HoldLeasesAtOnce(*engine, kStatements + 1));
  ASSERT_EQ(engine->Stats().idle, kStatements + 1);

  Stopped stopped((*pg)->PostmasterPid());
  ASSERT_TRUE(stopped.ok());

  // One statement: it ends at the bound with the time-out, its connection dropped.
  auto one = std::async(std::launch::async, [&] { return RunTimed(*engine, "SELECT pg_sleep(300)"); });
  ASSERT_EQ(one.wait_for(kBound + kSlack), std::future_status::ready) << "the cancel held the statement";
  Timed t = one.get();
  ASSERT_FALSE(t.rows);
  EXPECT_EQ(t.rows.error().Text(), kStatementTimedOut);
  EXPECT_EQ(t.rows.error().Kind(), ErrorKind::kTimeout);
  EXPECT_GE(t.took, kBound - 100ms);
  EXPECT_EQ(engine->Stats().open, kStatements);  // the abandoned connection is gone, not kept idle

  // Many at once: each ends at the bound, and the cancels that can never finish
  // stay capped instead of piling up a thread each.
  std::vector<std::future<Timed>> many;
  for (int i = 0; i < kStatements; ++i) {
    many.push_back(std::async(std::launch::async, [&] { return RunTimed(*engine, "SELECT pg_sleep(300)"); }));
  }
  for (auto& f : many) {
    ASSERT_EQ(f.wait_until(Clock::now() + kBound + kSlack), std::future_status::ready);
    Timed r = f.get();
    ASSERT_FALSE(r.rows);
    EXPECT_EQ(r.rows.error().Text(), kStatementTimedOut);
  }
  EXPECT_EQ(CancelsInFlight(), kMaxCancelsInFlight);
  EXPECT_EQ(engine->Stats().open, 0);

  // Once the postmaster answers again the helpers finish.
  stopped.Resume();
  EXPECT_TRUE(WaitFor([] { return CancelsInFlight() == 0; }, 60s)) << CancelsInFlight() << " still in flight";
  // And the engine works on fresh connections.
  auto after = engine->Exec("SELECT 1", {});
  ASSERT_TRUE(after) << after.error().Text();
}

TEST(MariaDbStatementBound, SleepingOrTricklingStatementsEndAtTheBound) {
  ORDANIX_SKIP_IF_MISSING(MariaDbServer::Missing());
  auto my = MariaDbServer::Start();
  ASSERT_TRUE(my) << my.error();
  ASSERT_EQ((*my)->Sql("CREATE DATABASE t").exitCode, 0);
  config::Config c;
  c.DB.Driver = "mysql";
  c.DB.Host = "127.0.0.1";
  c.DB.Port = (*my)->port();
  c.DB.User = (*my)->user();
  c.DB.Password = (*my)->password();
  c.DB.SSL = false;
  auto engine = BoundedEngine(c, "t");
  ASSERT_NE(engine, nullptr);

  // Rows of 40 KB, one a second: every read ends well within the per-read
  // time-out, the statement takes 15 s.
  std::string trickle = "SELECT SLEEP(1), REPEAT('x', 40000) FROM (SELECT 1";
  for (int i = 2; i <= 15; ++i) trickle += " UNION ALL SELECT " + std::to_string(i);
  trickle += ") r";
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {{"sleep", "SELECT SLEEP(30)"}, {"trickle", trickle}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Timed t = RunTimed(*engine, k.sql);
    ASSERT_FALSE(t.rows);
    EXPECT_EQ(t.rows.error().Text(), kStatementTimedOut);
    EXPECT_GE(t.took, kBound - 100ms);
    EXPECT_LT(t.took, kBound + kSlack);
    EXPECT_EQ(engine->Stats().open, 0);  // dropped, and the statement not run again
  }
  auto after = engine->Exec("SELECT 1", {});
  ASSERT_TRUE(after) << after.error().Text();
}

TEST(OdbcStatementBound, ASleepingStatementEndsAtTheBound) {
  ORDANIX_SKIP_IF_MISSING(itest::Missing(itest::Backend::OdbcPostgres));
  auto console = itest::ConsoleDb::Start(itest::Backend::OdbcPostgres);
  ASSERT_TRUE(console) << console.error();
  auto engine = BoundedEngine((*console)->Settings(), "unused by dm");
  ASSERT_NE(engine, nullptr);
  Timed t = RunTimed(*engine, "SELECT pg_sleep(30)");
  ASSERT_FALSE(t.rows);
  EXPECT_LT(t.took, kBound + kSlack);
  auto after = engine->Exec("SELECT 1", {});
  ASSERT_TRUE(after) << after.error().Text();
}

}  // namespace
}  // namespace ordanix::models
