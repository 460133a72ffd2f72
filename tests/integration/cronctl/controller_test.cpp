// The controller against the console database on a real PostgreSQL, the real
// php and the console stand-in: tenant tasks and their entries, the refresh and
// its edge cases, and the seams the state pipeline fills.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cronctl/controller.h"
#include "integration/cronctl/cron_env.h"
#include "integration/models/console_db.h"

namespace ordanix::cronctl {
namespace {

using itest::ConsoleTree;
using itest::LogCapture;
using itest::ScopedEnv;
using models::itest::Backend;
using models::itest::ConsoleDb;
using nlohmann::json;

// Records the calls the controller makes through the seams; planning can be
// made to wait until released.
class RecordingPipeline final : public StatePipeline {
 public:
  // Keeping the shared pointer makes the recorder a co-owner of the state, so it stays valid for
  // as long as the recorder does.
  void InitScheduler(std::shared_ptr<const SharedState> state) override {
    std::lock_guard lock(mu);
    ++inits;
    this->state = std::move(state);
  }
  void StopScheduler() override {
    std::lock_guard lock(mu);
    ++stops;
  }
  // The call is recorded and inPlan raised before the wait, so a test that sees inPlan at 1 knows
  // planning has begun. The wait gives up mu, which lets the test inspect the members and clear
  // holdPlans. With holdPlans false the wait returns at once and the whole call runs under mu.
  void updateSchedulePlan(models::DBDriver& db, const std::string& cc) override {
    std::unique_lock lock(mu);
    plans.push_back(cc);
    planDbs[cc] = &db;
    ++inPlan;
    cv.notify_all();
    cv.wait(lock, [&] { return !holdPlans; });
    --inPlan;
  }
  void pushState(models::DBDriver&, const std::string& cc) override {
    std::lock_guard lock(mu);
    pushes.push_back(cc);
    cv.notify_all();
  }

  std::mutex mu;  // guards every member below
  std::condition_variable cv;
  int inits = 0, stops = 0, inPlan = 0;
  bool holdPlans = false;
  std::shared_ptr<const SharedState> state;
  std::vector<std::string> plans, pushes;
  std::map<std::string, models::DBDriver*> planDbs;
};

// One database serves the whole suite, while the log capture, console tree and CONSOLE_RECORD are
// made anew for each test. A test gets its configuration from Settings(), may alter it, and
// publishes it before building a controller or task.
class ControllerTest : public ::testing::Test {
 protected:
  // A missing back end or php returns quietly here, leaving console null; SetUp, which runs for
  // each test, then turns the same condition into a skip, or a failure under CI.
  static void SetUpTestSuite() {
    if (models::itest::Missing(Backend::Postgres) || !itest::PhpMissing().empty()) return;
    auto db = ConsoleDb::Start(Backend::Postgres);
    // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
    if (db) console = db->release();
  }
  static void TearDownTestSuite() {
    delete console;
    console = nullptr;
  }
  void SetUp() override {
    ORDANIX_REQUIRE_PHP();
    if (auto why = models::itest::Missing(Backend::Postgres)) {
      if (std::getenv("CI")) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    ASSERT_NE(console, nullptr) << "the console database did not start";
  }
  // The published configuration is global to the process, so the defaults go back in and no test
  // inherits the settings of the one before.
  void TearDown() override { config::Publish(config::Config{}); }

  // Builds a copy only; nothing takes effect until the caller publishes it. Apply comes last and
  // points the PHP search path and endpoint directory at this test's own tree.
  config::Config Settings() const {
    auto c = console->Settings();
    c.DB.DBName = console->DbName();
    c.Cron.CronIndexInterval = 300;  // pauses of at most 100 ms
    tree.Apply(c);
    return c;
  }

  static ConsoleDb* console;
  LogCapture logs;
  ConsoleTree tree;
  // Must stay below tree: members are initialised in declaration order, and this one reads the
  // tree's record file path.
  ScopedEnv record{"CONSOLE_RECORD", tree.RecordFile()};
};
ConsoleDb* ControllerTest::console = nullptr;

// The remainder is taken on whole seconds and the fraction added back: 125.5 gives 125 % 60 = 5,
// plus 0.5, so 5.5.
double secondOfMinute(double t) {
  const auto whole = static_cast<int64_t>(t);
  return static_cast<double>(whole % 60) + (t - static_cast<double>(whole));
}

TEST_F(ControllerTest, TenantsRunIndexAndArtisanOnTheirSeconds) {
  // "acme" has no database of its own: its task starts all the same and its PHP
  // jobs run, since they do not use it.
  config::Publish(Settings());
  auto pipeline = std::make_shared<RecordingPipeline>();
  Controller cron({.pipeline = pipeline});
  ASSERT_TRUE(cron.Start());
  EXPECT_EQ(cron.RunningTenants(), 2u);
  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(cron.TenantNames(), (Names{{"__default__", "cc-0001"}, {"acme", "cc-0002"}}));
  EXPECT_EQ(pipeline->inits, 1);

  auto cc = logs.WithMsg(">>> Main Tenant cc uuid");
  ASSERT_EQ(cc.size(), 1u);
  EXPECT_FALSE(cc[0]["cc_uuid"].get<std::string>().empty());
  auto started = logs.WithMsg("New CronTask");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["tenantName"], "__default__");
  EXPECT_EQ(started[0]["cc_uuid"], "cc-0001");
  EXPECT_EQ(started[1]["tenantName"], "acme");
  ASSERT_EQ(logs.WithMsg("执行文件").size(), 1u);
  EXPECT_EQ(logs.WithMsg("执行文件")[0]["PHP_path"], tree.PhpDir());

  // Until both tenants' artisan runs and two index slots each have been recorded.
  auto enough = [](const std::vector<json>& recs) {
    std::set<std::string> artisan;
    // Maps each cc_uuid to the distinct ten-second slots its index runs started in. Starts at
    // 119.9 and 120.0 fall in slots 11 and 12, while two starts within one slot count once.
    std::map<std::string, std::set<int64_t>> slots;
    for (const auto& r : recs) {
      const auto argv = r["argv"];
      if (r["script"] == "artisan") artisan.insert(argv[2].get<std::string>());
      if (r["script"] == "index.php" && argv[1] == "index") {
        slots[argv[3].get<std::string>()].insert(static_cast<int64_t>(r["start"].get<double>()) / 10);
      }
    }
    return artisan.size() == 2 && slots["cc-0001"].size() >= 2 && slots["cc-0002"].size() >= 2;
  };
  // The artisan job falls due at seconds 0 and 30 and the index job every ten seconds, so 75 s
  // spans at least two turns of the slower one.
  EXPECT_TRUE(tree.WaitRecords(enough, std::chrono::seconds(75))) << json(tree.Records()).dump();

  // A refresh that finds every tenant running starts nothing.
  cron.RefreshTask();
  EXPECT_EQ(cron.RunningTenants(), 2u);
  auto skips = logs.WithMsg(">>> skip New CronTask , already running,  ");
  ASSERT_EQ(skips.size(), 2u);
  EXPECT_EQ(skips[1]["tenantName"], "acme");
  EXPECT_EQ(skips[1]["level"], "warn");
  cron.Stop();
  EXPECT_EQ(pipeline->stops, 1);

  for (const auto& r : tree.Records()) {
    const auto argv = r["argv"];
    const double second = secondOfMinute(r["start"].get<double>());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the tree's php directory must come first in the child's PATH.
    EXPECT_EQ(r["path"].get<std::string>().rfind(tree.PhpDir() + ":", 0), 0u);
    if (r["script"] == "artisan") {
      EXPECT_TRUE(argv == json({"tenancy:run", "schedule:run", "--tenant=1"}) ||
                  argv == json({"tenancy:run", "schedule:run", "--tenant=2"}))
          << argv;
      // A run may start up to five seconds late but not early: second 31.2 leaves 1.2 and passes,
      // second 29.9 leaves 29.9 and fails.
      EXPECT_LT(std::fmod(second, 30.0), 5.0) << "artisan at second " << second;
    } else {
      ASSERT_EQ(argv.size(), 4u);
      EXPECT_EQ(argv[0], "cron");
      EXPECT_EQ(argv[1], "index");
      EXPECT_EQ(argv[2], "cc_uuid");
      EXPECT_TRUE(argv[3] == "cc-0001" || argv[3] == "cc-0002") << argv;
      EXPECT_LT(std::fmod(second, 10.0), 5.0) << "index at second " << second;
    }
  }
}

TEST_F(ControllerTest, PushEntryAndSingleFlightPlanning) {
  auto c = Settings();
  c.Push.Enabled = true;
  c.Push.Interval = 1;
  config::Publish(c);
  auto pipeline = std::make_shared<RecordingPipeline>();
  auto acme = console->CreateEmpty("acme");
  ASSERT_TRUE(acme) << acme.error();

  // The executor, timer, runner and driver are declared before the task, so they are destroyed
  // after it.
  runtime::Executor runs;
  runtime::CronTimer timer(runs);
  ASSERT_TRUE(timer.Start());
  auto state = std::make_shared<SharedState>();
  state->env = BuildChildEnv(c.Cron.Path);  // its PHP jobs fall due too
  PhpRunner php(state);
  auto db = std::make_shared<models::DBDriver>(models::initDB("acme"));
  ASSERT_NE(db->DB, nullptr);
  TenantTask task({.ID = 2, .TenantName = "acme", .CcUUID = "cc-0002"}, db, php, *pipeline, timer);
  task.Start();
  // Push is enabled, which adds the fifth entry; the second task below, built with push off, has
  // four.
  EXPECT_EQ(task.Entries(), 5u);
  std::size_t plansBefore = 0;
  {
    std::unique_lock lock(pipeline->mu);
    EXPECT_TRUE(pipeline->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !pipeline->pushes.empty(); }));
    EXPECT_EQ(pipeline->pushes[0], "cc-0002");
    // Set under the same lock as the count is read, so no plan can slip in between: from here on
    // any planning call stays inside the pipeline until released.
    pipeline->holdPlans = true;
    plansBefore = pipeline->plans.size();
  }
  // Needs a thread of its own, because updateState does not return while the pipeline holds the
  // plan.
  std::jthread slow([&] { EXPECT_TRUE(task.updateState()); });
  {
    // Waiting for inPlan makes sure the thread's call is the one inside before this thread tries;
    // otherwise the refused call below could be the first one in.
    std::unique_lock lock(pipeline->mu);
    ASSERT_TRUE(pipeline->cv.wait_for(lock, std::chrono::seconds(20), [&] { return pipeline->inPlan == 1; }));
    EXPECT_EQ(pipeline->planDbs["cc-0002"], db.get());
  }
  EXPECT_FALSE(task.updateState());  // the first is still working
  {
    std::lock_guard lock(pipeline->mu);
    // Neither this call nor the entry's own run, should it fall due now, got in.
    EXPECT_EQ(pipeline->plans.size(), plansBefore + 1);
    pipeline->holdPlans = false;
    pipeline->cv.notify_all();
  }
  // The first call must have returned before the next line, which shows that planning is admitted
  // again once the running one is over.
  slow.join();
  EXPECT_TRUE(task.updateState());
  task.Stop();
  timer.Stop();

  c.Push.Enabled = false;
  // Published before the second task is built, so that it sees push switched off. Only its entry
  // count is checked, so the stopped timer does not matter.
  config::Publish(c);
  TenantTask four({.ID = 2, .TenantName = "acme", .CcUUID = "cc-0002"}, db, php, *pipeline, timer);
  four.Start();
  EXPECT_EQ(four.Entries(), 4u);
}

// The empty log matters as much as the count: a refresh before Start must not even report that it
// was asked.
TEST_F(ControllerTest, RefreshBeforeStartDoesNothing) {
  auto c = Settings();
  config::Publish(c);
  Controller cron;
  cron.RefreshTask();
  EXPECT_EQ(cron.RunningTenants(), 0u);
  EXPECT_TRUE(logs.Entries().empty()) << json(logs.Entries()).dump();
}

// Start succeeds with the database down and simply has no tenants; the later refresh, on the same
// controller, has to start both.
TEST_F(ControllerTest, DatabaseDownStartsNothingUntilARefreshFindsItBack) {
  config::Publish(Settings());
  ASSERT_TRUE(console->pg()->Stop());
  // The database is shared by the suite, so it must come back even when an assertion leaves the
  // test early. The running() check avoids a second restart after the test has done its own.
  struct Restart {
    ConsoleDb* db;
    ~Restart() {
      if (!db->pg()->running()) (void)db->pg()->Restart();
    }
  } restart{console};
  Controller cron;
  ASSERT_TRUE(cron.Start());
  EXPECT_EQ(cron.RunningTenants(), 0u);
  EXPECT_TRUE(logs.WithMsg("New CronTask").empty());
  ASSERT_TRUE(console->pg()->Restart());
  cron.RefreshTask();
  EXPECT_EQ(cron.RunningTenants(), 2u);
  cron.Stop();
}

TEST_F(ControllerTest, NoPhpOnTheSearchPathIsLoggedAtStart) {
  auto c = Settings();
  testing::TempDir empty;
  c.Cron.Path = empty.Path();
  c.Cron.EndpointDir = empty.Path();  // no index.php: the jobs skip rather than end the test
  config::Publish(c);
  // The only entry names a directory that is not there, so the lookup finds no php; the old PATH
  // returns when the scope ends.
  ScopedEnv path("PATH", "/nonexistent-bin");
  Controller cron;
  ASSERT_TRUE(cron.Start());
  auto missing = logs.WithMsg("Could not find 'PHP' executable");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["PHP path"], "/nonexistent-bin");
  EXPECT_EQ(missing[0]["level"], "error");
  cron.Stop();
}

// With the shipped empty cron.php_path and a daemon PATH holding empty and
// relative entries, neither a child's PATH nor the daemon's own starts with ':'
// or holds an entry that is found from the working directory.
TEST_F(ControllerTest, NoEmptyOrRelativeEntryReachesAChildPath) {
  auto c = Settings();
  c.Cron.Path = "";
  config::Publish(c);
  // Splits into "", "bin", the php directory, ".", "", "/usr/bin" and "". The two absolute entries
  // survive in their order; the other five, with the empty cron.php_path, make the six drops
  // expected in the log entry.
  ScopedEnv path("PATH", ":bin:" + tree.PhpDir() + ":.::/usr/bin:");
  auto pipeline = std::make_shared<RecordingPipeline>();
  Controller cron({.pipeline = pipeline});
  ASSERT_TRUE(cron.Start());
  const std::string want = tree.PhpDir() + ":/usr/bin";
  // Start also rewrites the PATH of this process, and the ScopedEnv above puts the former value
  // back.
  EXPECT_EQ(std::string(std::getenv("PATH")), want);

  auto dropped = logs.WithMsg("search path entries left out of PATH");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "warn");
  EXPECT_EQ(dropped[0]["dropped"], "\"\" from cron.php_path, \"\" from PATH, \"bin\" from PATH, \".\" from PATH, "
                                   "\"\" from PATH, \"\" from PATH");

  auto ran = [](const std::vector<json>& recs) { return !recs.empty(); };
  EXPECT_TRUE(tree.WaitRecords(ran, std::chrono::seconds(40))) << "no PHP job ran";
  cron.Stop();
  for (const auto& r : tree.Records()) {
    const std::string childPath = r["path"].get<std::string>();
    EXPECT_EQ(childPath, want);
    size_t start = 0;
    for (;;) {
      const auto colon = childPath.find(':', start);
      // Without a further colon the length is npos and the rest of the string is taken. The exit
      // test comes after the check, so a trailing colon would still yield an empty last entry and
      // fail.
      const std::string entry = childPath.substr(start, colon == std::string::npos ? colon : colon - start);
      EXPECT_TRUE(!entry.empty() && entry.front() == '/') << "entry \"" << entry << "\" in " << childPath;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
}

}  // namespace
}  // namespace ordanix::cronctl
