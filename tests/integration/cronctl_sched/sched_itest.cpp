// Plans, the scheduler's real job body and the state runners against real
// components: PostgreSQL with the console schema, the XML-RPC peers for nodes
// and the schedule server, an HTTP stand-in for the update-state URL, the PHP
// console stand-in, and redis-server for the distributed lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "cronctl/pipeline.h"
#include "cronctl/plan.h"
#include "cronctl/runners.h"
#include "cronctl/scheduler.h"
#include "cronctl/shared_state.h"
#include "integration/cronctl_state/state_env.h"
#include "runtime/process.h"
#include "support/json_lines.h"
#include "support/process.h"
#include "support/python_peer.h"
#include "support/redis_server.h"
#include "support/rpc_listeners.h"

namespace ordanix::cronctl {
namespace {

using namespace std::chrono_literals;
using itest::LogCapture;
using json = nlohmann::json;

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  // Polls every 20 ms and asks once more after the limit, so a condition that came true during the
  // last sleep is not lost.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The update-state URL's stand-in.
struct Console {
  // Null until Start has run; the other methods use it without a check, so Start must come first.
  std::unique_ptr<testsupport::PythonPeer> peer;
  bool Start(std::string& why) {
    peer = std::make_unique<testsupport::PythonPeer>(
        testsupport::SourcePath("tests/integration/cronctl_sched/console_http.py"));
    return peer->Start(why);
  }
  // Also empties the request record, so Requests() counts only what arrived since the last call.
  // The behaviour is replaced as a whole, not merged with the one before.
  void Behave(const json& b) const {
    peer->WriteFile("requests.jsonl", "");
    peer->WriteFile("behaviour.json", b.dump());
  }
  std::vector<json> Requests() const { return testsupport::JsonLines(peer->ReadFile("requests.jsonl")); }
  // The slashes on both sides of the uuid keep "n-1" from matching a request for "n-10".
  std::vector<json> RequestsFor(const std::string& uuid) const {
    std::vector<json> out;
    for (auto& r : Requests()) {
      if (r["path"].get<std::string>().find("/update_state/" + uuid + "/") != std::string::npos) out.push_back(r);
    }
    return out;
  }
};

// The console stand-in's entry script in a temporary endpoint directory.
struct Endpoint {
  testsupport::ScopedTempDir dir{"ordanix-sched-console"};
  std::string endpoint, record;
  // Copies the scripts, so that each test has an endpoint directory of its own and its record file
  // stays in the same temporary directory.
  Endpoint() {
    endpoint = dir.Path() + "/wwwroot/app/cron";
    std::filesystem::create_directories(endpoint);
    for (const char* f : {"index.php", "record.php"}) {
      std::filesystem::copy_file(testsupport::SourcePath(std::string("tests/fixtures/console/wwwroot/app/cron/") + f),
                                 endpoint + "/" + f);
    }
    record = dir.Path() + "/record.jsonl";
  }
  std::vector<json> Records() const {
    return testsupport::JsonLines(testing::ReadFile(record));
  }
};

// The database environment and the HTTP console are shared between tests, so SetUp clears what the
// previous test left in them; the endpoint directory is made anew for each test.
class SchedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = itest::StateEnv::Get(why);
    if (env == nullptr) {
      // In CI a missing environment is a failure, so the tests cannot drop out unnoticed;
      // elsewhere they are skipped.
      if (testsupport::InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // One stand-in for the test program, stopped when the program exits.
    static std::unique_ptr<Console> shared;
    static std::string consoleWhy;
    // Started once. After a failed start the kept reason is not empty, so later tests fail with
    // the same text instead of trying again.
    if (shared == nullptr && consoleWhy.empty()) {
      auto c = std::make_unique<Console>();
      if (c->Start(consoleWhy)) shared = std::move(c);
    }
    if (shared == nullptr) FAIL() << consoleWhy;
    console = shared.get();
    // An empty behaviour drops the one set by the previous test and clears its recorded requests.
    console->Behave(json::object());
    env->Sql(
        "DELETE FROM res_obj; DELETE FROM nodes; DELETE FROM backup_rule; DELETE FROM recovery_rule; "
        "DELETE FROM fsp_backup_rule; DELETE FROM fsp_recovery_rule; DELETE FROM schedule_svr; DELETE FROM ip_token;");
  }

  // Only builds the settings. A test changes its copy and has to publish it before the code under
  // test can see it.
  config::Config Settings() const {
    config::Config c = env->Settings();
    c.Cron.EndpointDir = endpoint.endpoint;
    c.Cron.MaxStartUpTime = 10;  // 10 ms at most before each new plan
    c.Cron.TaksType = "http";
    c.Cron.TaskServer = "127.0.0.1";
    c.Cron.TaskPort = console->peer->Port();
    c.Cron.TaskTimeout = 8;
    return c;
  }

  // Adds one row with the loopback address. Without a name the uuid serves as the name, which the
  // rename checks rely on. The port matters only where a test lets a job connect to it.
  void AddRes(const std::string& uuid, int type, int port, const std::string& name = "") const {
    env->Sql("INSERT INTO res_obj (obj_uuid, obj_name, obj_type, obj_subtype, config_addr, config_port, proxy_switch, "
             "is_ssl) VALUES ('" + uuid + "', '" + (name.empty() ? uuid : name) + "', " + std::to_string(type) +
             ", 0, '127.0.0.1', " + std::to_string(port) + ", 0, 0)");
  }

  std::string why;
  // Borrowed: the environment and the console outlive the single test, and the fixture does not
  // free them.
  itest::StateEnv* env = nullptr;
  Console* console = nullptr;
  Endpoint endpoint;
};

TEST_F(SchedTest, PlansAddedRefreshedAndRemoved) {
  config::Publish(Settings());
  LogCapture logs;
  AddRes("n-1", 0, 1);
  AddRes("o-3", 3, 1);
  AddRes("a-2", 2, 1);
  AddRes("a-5", 5, 1);
  env->Sql("INSERT INTO backup_rule (task_uuid, group_uuid, is_duplicate, client_list, status) "
           "VALUES ('bk-1', 'g', 0, 'n-1', 'RUNNING')");
  // No shared state, and Start is not called: no job runs, so the plans change only through the
  // planner's passes.
  Scheduler sched(nullptr);
  Planner planner(sched);
  auto& db = *env->Driver();

  planner.updateSchedulePlan(db, "cc-p");
  // Of the four resources, types 0 and 3 get a plan; types 2 and 5 are skipped as active ones and
  // logged.
  EXPECT_EQ(sched.Plans(), 2u);
  EXPECT_EQ(planner.Seen("cc-p"), (std::unordered_set<std::string>{"n-1", "o-3"}));
  // Plans are stored under tenant and resource together, so the same uuid in another tenant is a
  // different plan.
  auto node = sched.LoadPlan(PlanKey("cc-p", "n-1"));
  auto other = sched.LoadPlan(PlanKey("cc-p", "o-3"));
  ASSERT_TRUE(node && other);
  EXPECT_FALSE(sched.LoadPlan(PlanKey("cc-p", "a-2")) || sched.LoadPlan(PlanKey("cc-p", "a-5")));
  WallClock::time_point nodeNext, otherNext;
  std::shared_ptr<const models::Res> otherRes;
  {
    // A plan's fields are read under its own mutex. The block ends before the next pass, which
    // refreshes these same plans.
    std::lock_guard l1(node->mu);
    std::lock_guard l2(other->mu);
    ASSERT_TRUE(node->BizList);
    ASSERT_EQ(node->BizList->size(), 1u);
    EXPECT_EQ((*node->BizList)[0].TaskUuid, "bk-1");
    // A resource without rules may have no list at all or an empty one; both are accepted.
    EXPECT_TRUE(!other->BizList || other->BizList->empty());
    // One schedule-server record per pass, shared by its plans.
    EXPECT_EQ(node->SchedSvr, other->SchedSvr);
    EXPECT_EQ(node->CcUUID, "cc-p");
    nodeNext = node->NextTime;
    otherNext = other->NextTime;
    // Holding the pointer keeps the old record alive, so the later comparison cannot be fooled by
    // a new record at a reused address.
    otherRes = other->Res;
  }
  EXPECT_EQ(logs.WithMsg("[updateSchedulePlan] skip Active DB/NODE").size(), 2u);
  ASSERT_EQ(logs.WithMsg("[updateSchedulePlan] Get all resource").size(), 1u);
  // The count is of the listed resources, the two skipped ones included.
  EXPECT_EQ(logs.WithMsg("[updateSchedulePlan] Get all resource")[0]["count"], 4);
  EXPECT_EQ(logs.WithMsg("[updateSchedulePlan] sleepInterval 2 ms").size(), 1u);

  // Renamed: the node's plan takes the new record and rules; the other kind,
  // at the same address and port, keeps its record object.
  env->Sql("UPDATE res_obj SET obj_name = 'renamed' WHERE obj_uuid IN ('n-1', 'o-3')");
  env->Sql("INSERT INTO backup_rule (task_uuid, group_uuid, is_duplicate, client_list, status) "
           "VALUES ('bk-2', 'g', 0, 'n-1', 'RUNNING')");
  planner.updateSchedulePlan(db, "cc-p");
  EXPECT_EQ(sched.LoadPlan(PlanKey("cc-p", "n-1")), node);  // the same plan, refreshed in place
  {
    std::lock_guard l1(node->mu);
    std::lock_guard l2(other->mu);
    EXPECT_EQ(node->Res->ObjName, "renamed");
    ASSERT_TRUE(node->BizList);
    EXPECT_EQ(node->BizList->size(), 2u);
    // A refresh leaves the next run where it was; if each pass moved it, frequent passes could
    // keep putting the job off.
    EXPECT_EQ(node->NextTime, nodeNext);
    // The same object as before the pass, so it still says "o-3" although the row is now named
    // "renamed".
    EXPECT_EQ(other->Res, otherRes);
    EXPECT_EQ(other->Res->ObjName, "o-3");
    EXPECT_EQ(other->NextTime, otherNext);
  }
  // A moved address refreshes the other kind too.
  env->Sql("UPDATE res_obj SET config_port = 2 WHERE obj_uuid = 'o-3'");
  planner.updateSchedulePlan(db, "cc-p");
  {
    std::lock_guard l(other->mu);
    EXPECT_EQ(other->Res->ConfigPort, 2);
    EXPECT_EQ(other->NextTime, otherNext);
  }

  // Deleted, or turned into an active node: the plan goes.
  env->Sql("DELETE FROM res_obj WHERE obj_uuid = 'o-3'");
  planner.updateSchedulePlan(db, "cc-p");
  EXPECT_FALSE(sched.LoadPlan(PlanKey("cc-p", "o-3")));
  EXPECT_TRUE(sched.LoadPlan(PlanKey("cc-p", "n-1")));
  AddRes("o-3", 3, 1);
  planner.updateSchedulePlan(db, "cc-p");
  ASSERT_TRUE(sched.LoadPlan(PlanKey("cc-p", "o-3")));
  // The returning resource gets a new plan. The test still holds the removed one, so the two
  // addresses cannot coincide by reuse.
  EXPECT_NE(sched.LoadPlan(PlanKey("cc-p", "o-3")), other);
  // The row stays in the list; the change of type alone is enough to drop the plan.
  env->Sql("UPDATE res_obj SET obj_type = 5 WHERE obj_uuid = 'o-3'");
  planner.updateSchedulePlan(db, "cc-p");
  EXPECT_FALSE(sched.LoadPlan(PlanKey("cc-p", "o-3")));

  // An empty list changes nothing, and a missing entry script skips the pass.
  env->Sql("DELETE FROM res_obj");
  planner.updateSchedulePlan(db, "cc-p");
  // The plan stays although its row is gone: an empty list is not taken as "everything was
  // deleted".
  EXPECT_TRUE(sched.LoadPlan(PlanKey("cc-p", "n-1")));
  EXPECT_EQ(planner.Seen("cc-p"), (std::unordered_set<std::string>{"n-1"}));
  AddRes("o-9", 3, 1);
  auto c = Settings();
  c.Cron.EndpointDir = endpoint.dir.Path() + "/nowhere";
  config::Publish(c);
  planner.updateSchedulePlan(db, "cc-p");
  // The new row would have got a plan, so its absence shows that the whole pass was skipped.
  EXPECT_FALSE(sched.LoadPlan(PlanKey("cc-p", "o-9")));
  auto skipped = logs.WithMsg("[updateSchedulePlan] run update state skip,  endpoint not accessable");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["cmd"], c.Cron.EndpointDir + "/index.php");
}

TEST_F(SchedTest, HttpRunnerCallsTheUrlAndStopsAtTheHeaders) {
  auto c = Settings();
  // The timeout equals the limit of 2 s asserted for each case below and keeps the hanging case
  // short.
  c.Cron.TaskTimeout = 2;
  config::Publish(c);
  LogCapture logs;
  models::Res res;
  res.ObjUUID = "obj-h";
  res.ObjName = "host h";

  ::setenv("http_proxy", "http://127.0.0.1:1", 1);  // ignored: the console is reached directly
  httpRunner(res, false, "cc-h");
  ::unsetenv("http_proxy");
  auto reqs = console->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The flag "false" becomes node_status/0, and the tenant's uuid closes the path.
  EXPECT_EQ(reqs[0]["path"], "/cron/update_state/obj-h/node_status/0/params_placeholder/cc_uuid/cc-h");
  EXPECT_EQ(reqs[0]["version"], "HTTP/1.1");
  EXPECT_EQ(reqs[0]["headers"].value("connection", ""), "close");
  auto shown = logs.WithMsg("[updateState] Obj Status");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["task endpoint"], StateURL(c, "obj-h", false, "cc-h"));
  EXPECT_EQ(shown[0]["status"], 0);
  EXPECT_EQ(shown[0]["online"], false);

  // An HTTP error status still counts as a finished task and is logged with its status line; only
  // a failed exchange takes the error entry.
  struct Case {
    json behaviour;
    std::string status;
  } cases[] = {{{{"status", 200}}, "200 OK"},
               {{{"status", 404}}, "404 Not Found"},
               // 400 MB sent slowly: only the headers are waited for.
               {{{"status", 200}, {"body_bytes", 400 * 1024 * 1024}}, "200 OK"}};
  for (const auto& k : cases) {
    // Clears the recorded requests too, so the check for exactly one request holds for each case
    // separately.
    console->Behave(k.behaviour);
    const auto t0 = std::chrono::steady_clock::now();
    httpRunner(res, true, "cc-h");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << k.status;
    // Entries pile up over the cases, so the last one belongs to the call just made.
    auto done = logs.WithMsg("[updateState] httpRunner(http state task finished)");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back()["http_status"], k.status);
    EXPECT_EQ(done.back()["uuid"], "obj-h");
    EXPECT_EQ(done.back()["name"], "host h");
    EXPECT_EQ(console->Requests().size(), 1u);
  }
  EXPECT_TRUE(logs.WithMsg("[updateState] httpRunner(fail to exec http state task)").empty());

  // No answer within cron.task_timeout.
  console->Behave({{"hang", true}});
  // The runner returns once the timeout has passed, with the failure logged; the entry is
  // therefore there without any waiting.
  httpRunner(res, true, "cc-h");
  auto failed = logs.WithMsg("[updateState] httpRunner(fail to exec http state task)");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["http_url"], StateURL(c, "obj-h", true, "cc-h"));
  EXPECT_FALSE(failed[0].value("error", "").empty());
}

TEST_F(SchedTest, HttpRunnerReachesAConsoleOnAnIpv6Address) {
  // A second console, separate from the shared one, bound to the IPv6 loopback. A machine without
  // that address skips the test, except in CI.
  testsupport::PythonPeer console6(testsupport::SourcePath("tests/integration/cronctl_sched/console_http.py"),
                                   {"--host", "::1"});
  std::string error;
  if (!console6.Start(error)) {
    if (testsupport::InCI()) FAIL() << error;
    GTEST_SKIP() << "no console on ::1: " << error;
  }
  auto c = Settings();
  // Given without brackets. An IPv6 address needs them inside a URL, so the code behind the runner
  // has to add them for the request to arrive.
  c.Cron.TaskServer = "::1";
  c.Cron.TaskPort = console6.Port();
  config::Publish(c);
  LogCapture logs;
  models::Res res;
  res.ObjUUID = "obj-6";
  res.ObjName = "host 6";
  httpRunner(res, true, "cc-6");
  // Read from this peer's own record; the fixture's Requests() would show the shared console.
  const auto reqs = testsupport::JsonLines(console6.ReadFile("requests.jsonl"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/cron/update_state/obj-6/node_status/1/params_placeholder/cc_uuid/cc-6");
  EXPECT_TRUE(logs.WithMsg("[updateState] httpRunner(fail to exec http state task)").empty());
  ASSERT_EQ(logs.WithMsg("[updateState] httpRunner(http state task finished)").size(), 1u);
}

TEST_F(SchedTest, CmdRunnerStartsTheUpdateStateCommand) {
  auto c = Settings();
  config::Publish(c);
  auto php = runtime::FindProgram("php", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!php) {
    if (testsupport::InCI()) FAIL() << "php missing";
    GTEST_SKIP() << "php missing";
  }
  LogCapture logs;
  // A directory holding nothing but a link to php, so the program's path in the log and the head
  // of the child's search path are known exactly.
  testsupport::ScopedTempDir bin("ordanix-sched-php");
  std::filesystem::create_symlink(*php, bin.Path() + "/php");
  ::setenv("CONSOLE_RECORD", endpoint.record.c_str(), 1);
  // The environment is captured here. CONSOLE_RECORD is set only around this call, and the child
  // still gets it, because it runs with the captured copy and not with the test's environment at
  // that time.
  ChildEnv childEnv = BuildChildEnv(bin.Path());
  ::unsetenv("CONSOLE_RECORD");
  models::Res res;
  res.ObjUUID = "obj c";  // a blank stays inside one argument: no shell
  res.ObjName = "name c";

  // Returns after the command has ended, so the record is read at once.
  cmdRunner(res, true, "cc-c", childEnv, Ctx::Background());
  auto recs = endpoint.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["argv"], (json::array({"cron", "update_state", "obj c", "node_status", "1", "params_placeholder",
                                           "cc_uuid", "cc-c"})));
  // A search for the prefix from position 0 only: the result 0 means that the child's PATH begins
  // with this directory.
  EXPECT_EQ(recs[0]["path"].get<std::string>().rfind(bin.Path() + ":", 0), 0u);
  // The log joins the arguments with blanks, so "obj c" looks like two words here; only the
  // recorded argv shows where an argument ends.
  auto line = logs.WithMsg("[updateState] " + bin.Path() + "/php " + endpoint.endpoint +
                           "/index.php cron update_state obj c node_status 1 params_placeholder cc_uuid cc-c");
  EXPECT_EQ(line.size(), 1u);
  auto finished = logs.WithMsg("[updateState] cmdRunner(State Command finished)");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].contains("error"));
  EXPECT_EQ(finished[0]["uuid"], "obj c");

  // php nowhere on the search path: the start error, then the waiting and the
  // finished lines with the error; nothing ran.
  ChildEnv none = childEnv;
  // This directory is never created, so the lookup of php fails while everything else in the
  // environment stays as before.
  none.searchPath = endpoint.dir.Path() + "/empty";
  cmdRunner(res, false, "cc-c", none, Ctx::Background());
  EXPECT_EQ(endpoint.Records().size(), 1u);
  ASSERT_EQ(logs.WithMsg("[updateState] cmdRunner(fail to exec state cmd)").size(), 1u);
  // The counts cover both calls: one entry from the successful run and one from the failed start.
  // The same holds for the two finished entries, of which the second carries the error.
  EXPECT_EQ(logs.WithMsg("[updateState] cmdRunner(Waiting for state command to finish...)").size(), 2u);
  finished = logs.WithMsg("[updateState] cmdRunner(State Command finished)");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_FALSE(finished[1].value("error", "").empty());
}

TEST_F(SchedTest, EndToEndFromResViewToRuleStatesNodesAndTheConsole) {
  auto c = Settings();
  // Long enough that no second period disturbs the exact counts below, such as one console request
  // and one node.ping.
  c.Cron.StateTaskInterval = 60;
  config::Publish(c);
  LogCapture logs;
  // A port nobody listens on, so a connection to n-down is refused and the node counts as offline.
  const int closed = testsupport::ClosedLoopbackPort();
  AddRes("n-up", 0, env->http.Port());
  AddRes("n-down", 0, closed);
  // The states start as NULL, which Value returns as "<null>"; any other text means that a state
  // was written.
  env->Sql("INSERT INTO nodes VALUES ('n-up', 'up', NULL), ('n-down', 'down', NULL)");
  env->Sql("INSERT INTO backup_rule (task_uuid, group_uuid, is_duplicate, client_list, status) "
           "VALUES ('bk-e', 'g-e', 0, 'n-up', 'RUNNING')");
  // The schedule server and its token are rows with the same address and port. The token "tok-e"
  // must turn up later in the request's auth part.
  env->Sql("INSERT INTO schedule_svr VALUES ('127.0.0.1', " + std::to_string(env->https.Port()) + ", '', '')");
  env->Sql("INSERT INTO ip_token VALUES ('127.0.0.1', " + std::to_string(env->https.Port()) + ", 5, 'u', '', 'tok-e')");
  env->http.Behave({{"node.ping", {{"string", R"({"code":0,"message":"","Version":"1"})"}}}});
  // task_uuid ties the answer to the rule's row, and wk_uuid names the client under which the
  // status "RUN" is stored in the rule's state.
  json rule = {{"biz_type", "x"}, {"rc_time", 5},      {"task_uuid", "bk-e"}, {"next_plan", nullptr},
               {"mount_path", ""}, {"status", "RUN"}, {"wk_uuid", "n-up"},   {"time", 1}};
  env->https.Behave({{"schedule.backup_rule_info",
                      {{"string", json{{"code", 0}, {"message", ""}, {"rules_info", json::array({rule})}}.dump()}}}});

  auto state = std::make_shared<SharedState>();
  SchedulerPipeline pipeline;
  // The peers' answers and the rows are in place by now, since a job may run as soon as the pass
  // has stored its plan.
  pipeline.InitScheduler(state);
  pipeline.updateSchedulePlan(*env->Driver(), "cc-e");

  EXPECT_TRUE(WaitFor([&] { return !console->RequestsFor("n-up").empty(); }, 60s));
  EXPECT_TRUE(WaitFor([&] { return env->Value("SELECT state FROM backup_rule WHERE task_uuid = 'bk-e'") != "<null>"; },
                      60s));
  EXPECT_TRUE(WaitFor([&] { return env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-down'") != "<null>"; }, 60s));
  // Each of the two resources gives a result when its job ends. Waiting for both, then stopping,
  // makes the counts below final.
  EXPECT_TRUE(WaitFor([&] { return pipeline.scheduler()->ResultsTaken() >= 2; }, 60s));
  pipeline.StopScheduler();

  auto up = console->RequestsFor("n-up");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["path"], "/cron/update_state/n-up/node_status/1/params_placeholder/cc_uuid/cc-e");
  // An offline node with cron.state_skip_offline: written OFFLINE, no runner call.
  EXPECT_TRUE(console->RequestsFor("n-down").empty());
  auto down = json::parse(env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-down'"));
  EXPECT_EQ(down["status"], "OFFLINE");
  EXPECT_EQ(down["node_uuid"], "n-down");
  // An online node's row is not written here; its state was handed to the console by the request
  // above.
  EXPECT_EQ(env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-up'"), "<null>");

  auto ruleState = json::parse(env->Value("SELECT state FROM backup_rule WHERE task_uuid = 'bk-e'"));
  ASSERT_TRUE(ruleState.contains("n-up")) << ruleState.dump();
  EXPECT_EQ(ruleState["n-up"]["status"], "RUN");
  auto asked = env->https.Calls("schedule.backup_rule_info");
  ASSERT_FALSE(asked.empty());
  // The request is itself a JSON text carried as the first XML-RPC parameter, so it is parsed a
  // second time.
  auto req = json::parse(asked[0]["params"][0].get<std::string>());
  EXPECT_EQ(req["cc_uuid"], "cc-e");
  EXPECT_EQ(req["auth"]["token"], "tok-e");
  EXPECT_EQ(env->http.Calls("node.ping").size(), 1u);
  EXPECT_EQ(logs.WithMsg("[updateState] update state done").size(), 2u);
  // Logged for both resources, although only n-up led to a request at the console.
  EXPECT_EQ(logs.WithMsg("[updateState] http runner").size(), 2u);

  // The push step: the same resources' health from the IA proxy, into a real
  // Pushgateway under the job and the tenant's instance.
  itest::Pushgateway gw;
  std::string gwWhy;
  // Checked only now, after the scheduler's part has run. Without the binary the test still ends
  // as skipped, or as failed in CI.
  if (!testsupport::FindExecutable({itest::kGatewayBinary})) {
    if (testsupport::InCI()) FAIL() << "prometheus-pushgateway is not installed";
    GTEST_SKIP() << "prometheus-pushgateway is not installed";
  }
  ASSERT_TRUE(gw.Start(gwWhy)) << gwWhy;
  // SetUp does not empty stream_rule, so it is done here. The agent has type 5, a kind that gets
  // no plan but does have its health pushed.
  env->Sql("DELETE FROM stream_rule; INSERT INTO res_obj (obj_uuid, obj_name, obj_type) VALUES ('agent-1', 'agent', 5)");
  c.Push.Enabled = true;
  c.Push.Urls = {"127.0.0.1:" + std::to_string(gw.Port())};
  config::Publish(c);
  const json nodes = {{"Result", 0},
                      {"Nodes", {{"agent-1", {{"state", "online"}, {"Processes", {{"agent", "ok"}}}}}}}};
  // Replaces the node.ping answer on the same peer with the three answers the push asks for.
  // Databases and rules are empty, so only the node can yield a series.
  env->http.Behave({{"IA.RPC_NODE_STATUS", {{"string", nodes.dump()}}},
                    {"IA.RPC_DB_STATE", {{"string", R"({"Result":0,"Dbs":{}})"}}},
                    {"IA.RPC_RULE_STATE", {{"string", R"({"Result":0,"Msg":"","Rules":{}})"}}}});
  pipeline.pushState(*env->Driver(), "cc-e");
  // "online" becomes the value 1. The rows n-up and n-down are still in the table but give no
  // series.
  EXPECT_EQ(gw.Series("CDC", "cc-e"), (std::map<std::string, std::string>{{"agent-1", "1"}}));
  EXPECT_EQ(logs.WithMsg(">>> push state done").size(), 1u);
}

// Faults of the peers and the database while the scheduler runs: each job ends
// within the transport's limits with the state the fault calls for, and the
// next period after the fault is gone writes good states again.
TEST_F(SchedTest, FaultsEndInTheirStatesAndTheNextPeriodRecovers) {
  testsupport::SilentListener hanging;  // accepts and never answers
  ASSERT_TRUE(hanging.ok());
  auto c = Settings();
  // A short period, so that several runs of each plan fit into the waits below.
  c.Cron.StateTaskInterval = 2;
  config::Publish(c);
  AddRes("n-ok", 0, env->http.Port());
  AddRes("n-hang", 0, hanging.Port());
  env->Sql("INSERT INTO nodes VALUES ('n-ok', 'ok', NULL), ('n-hang', 'hang', NULL)");
  env->Sql("INSERT INTO backup_rule (task_uuid, group_uuid, is_duplicate, client_list, status) "
           "VALUES ('bk-f', 'g-f', 0, 'n-ok', 'RUNNING')");
  env->Sql("INSERT INTO schedule_svr VALUES ('127.0.0.1', " + std::to_string(env->https.Port()) + ", '', '')");
  env->Sql("INSERT INTO ip_token VALUES ('127.0.0.1', " + std::to_string(env->https.Port()) + ", 5, 'u', '', 'tok-f')");
  env->http.Behave({{"node.ping", {{"string", R"({"code":0,"message":"","Version":"1"})"}}}});
  // Builds the schedule server's answer with a chosen status; a status not used before proves that
  // a state was written after the change.
  auto answering = [](const std::string& status) {
    json rule = {{"biz_type", "x"}, {"rc_time", 7},     {"task_uuid", "bk-f"}, {"next_plan", nullptr},
                 {"mount_path", ""}, {"status", status}, {"wk_uuid", "n-ok"},   {"time", 1}};
    return json{{"schedule.backup_rule_info",
                 {{"string", json{{"code", 0}, {"message", ""}, {"rules_info", json::array({rule})}}.dump()}}}};
  };
  // Parses without throwing: for "<null>" or a state without the client the result is an empty
  // string, and the polling goes on.
  auto ruleStatus = [&] {
    auto v = env->Value("SELECT state FROM backup_rule WHERE task_uuid = 'bk-f'");
    auto j = json::parse(v, nullptr, false);
    return j.is_object() && j.contains("n-ok") ? j["n-ok"].value("status", "") : std::string();
  };
  // The time stored in the node's last state, or 0 before the first write. A larger value means
  // that a later job wrote it again.
  auto hangTime = [&] {
    auto j = json::parse(env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-hang'"), nullptr, false);
    return j.is_object() ? j.value("time", int64_t{0}) : int64_t{0};
  };

  // The schedule server answers garbage: the queried client is UNKNOWN.
  env->https.Behave({{"schedule.backup_rule_info", {{"raw", "<methodResponse><params>"}}}});
  LogCapture logs;
  auto state = std::make_shared<SharedState>();
  SchedulerPipeline pipeline;
  pipeline.InitScheduler(state);
  pipeline.updateSchedulePlan(*env->Driver(), "cc-f");
  EXPECT_TRUE(WaitFor([&] { return ruleStatus() == "UNKNOWN"; }, 60s)) << ruleStatus();

  // The node that hangs after accepting is written OFFLINE, and written again
  // in a later period: its job ended, its plan is not stuck.
  ASSERT_TRUE(WaitFor([&] { return hangTime() > 0; }, 60s));
  const int64_t firstOffline = hangTime();
  EXPECT_TRUE(WaitFor([&] { return hangTime() > firstOffline; }, 60s));
  EXPECT_EQ(json::parse(env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-hang'"))["status"], "OFFLINE");

  // The server answers again: the next period merges its state.
  env->https.Behave(answering("RUN"));
  EXPECT_TRUE(WaitFor([&] { return ruleStatus() == "RUN"; }, 60s)) << ruleStatus();

  // The database goes away mid-run: the jobs' reads and writes fail, nothing
  // crashes, and after the restart the states are written again.
  ASSERT_TRUE(env->Pg()->Stop());
  // Read after the database has stopped, so the four further results come while it is away: jobs
  // still end and report when their reads and writes fail.
  const uint64_t takenBefore = pipeline.scheduler()->ResultsTaken();
  env->https.Behave(answering("RUN-AFTER-RESTART"));
  EXPECT_TRUE(WaitFor([&] { return pipeline.scheduler()->ResultsTaken() >= takenBefore + 4; }, 60s));
  ASSERT_TRUE(env->Pg()->Restart());
  EXPECT_TRUE(WaitFor([&] { return ruleStatus() == "RUN-AFTER-RESTART"; }, 90s)) << ruleStatus();
  // Read once the rule has recovered, with the database already up again, so a larger time can
  // only come from a write after the restart.
  const int64_t beforeRestart = hangTime();
  EXPECT_TRUE(WaitFor([&] { return hangTime() > beforeRestart; }, 60s));
  EXPECT_FALSE(logs.WithMsg("[updateState] update db rule info state failed").empty());
  pipeline.StopScheduler();
}

TEST_F(SchedTest, DistributedLockKeepsAResourceToOneHost) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisServer redis;
  ASSERT_TRUE(redis.Ok()) << redis.Problem();
  auto c = Settings();
  // Capitalised here and in lower case in the later tests; the lock is expected to work with both
  // spellings.
  c.Cron.CronMode = "Distributed";
  c.Cron.LockType = "redis";
  c.Redis.Host = redis.Host();
  c.Redis.Port = redis.Port();
  // The settings are meant for another environment, so user and password are emptied to connect to
  // this server without a login.
  c.Redis.User.clear();
  c.Redis.Password.clear();
  config::Publish(c);
  LogCapture logs;

  auto state = std::make_shared<SharedState>();
  // The client is made here, before any scheduler starts, and kept in the shared state; the last
  // part of this test shows what happens without this call.
  ASSERT_TRUE(InitRedis(state->locks));
  ASSERT_TRUE(state->locks.redis);
  // Each call makes a separate plan object, one per scheduler. It is due at once, and the period
  // of 60 s keeps a second run out of the test.
  auto plan = [] {
    auto p = std::make_shared<JobSchedulePlan>();
    p->CcUUID = "cc-d";
    models::Res r;
    r.ObjUUID = "d-1";
    r.ObjName = "shared";
    r.ObjType = 3;
    p->Res = std::make_shared<const models::Res>(r);
    p->Every = runtime::Schedule::Every(60s);
    p->NextTime = WallClock::now();
    return p;
  };
  // Two schedulers play the two hosts. They share one Redis client but hold plans of their own for
  // the same tenant and resource.
  Scheduler hostA(state), hostB(state);
  // Stored as plain "d-1", yet the lock key below is "cc-d:d-1": it is made from the plan's tenant
  // and resource, not from the name used for storing.
  hostA.StorePlan("d-1", plan());
  hostB.StorePlan("d-1", plan());
  ASSERT_TRUE(hostA.Start());
  ASSERT_TRUE(hostB.Start());
  // A job that is turned away by the lock also gives a result, so both hosts reach 1 although only
  // one did the work.
  EXPECT_TRUE(WaitFor([&] { return hostA.ResultsTaken() == 1 && hostB.ResultsTaken() == 1; }, 30s));
  hostA.Stop();
  hostB.Stop();
  EXPECT_EQ(console->RequestsFor("d-1").size(), 1u);
  EXPECT_EQ(logs.WithMsg("update state, acquiring lock succeed").size(), 1u);
  auto held = logs.WithMsg("update state, acquiring lock failed, Others hold the lock, skip");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["lockKey"], "cc-d:d-1");  // the tenant's resource
  // Never released: the key is still there with its life.
  auto ttl = redis.Cli({"PTTL", "cc-d:d-1"});
  // PTTL answers -2 for a missing key and -1 for one without expiry, so a positive number proves
  // both that the key exists and that it will run out.
  EXPECT_GT(std::atoi(ttl.out.c_str()), 0) << ttl.out;

  // No client made at start: the job is skipped with the lock error.
  auto noClient = std::make_shared<SharedState>();
  Scheduler hostC(noClient);
  auto p = plan();
  // The record is const and may be shared, so it is copied, changed and put back as a new object
  // under the plan's mutex. The new uuid keeps the lock still held on d-1 out of the picture.
  hostC.StorePlan("d-2", [&] {
    std::lock_guard l(p->mu);
    models::Res r = *p->Res;
    r.ObjUUID = "d-2";
    p->Res = std::make_shared<const models::Res>(r);
    return p;
  }());
  ASSERT_TRUE(hostC.Start());
  EXPECT_TRUE(WaitFor([&] { return hostC.ResultsTaken() == 1; }, 30s));
  hostC.Stop();
  EXPECT_TRUE(console->RequestsFor("d-2").empty());
  auto failed = logs.WithMsg("update state, acquiring lock failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lockKey"], "cc-d:d-2");
  EXPECT_EQ(failed[0]["error"], "redis client is not available");
}


// Two tenants whose databases list the same resource (a cloned tenant
// database): each keeps a plan of its own, and each tenant's database gets the
// states of its own rules, through its own handle, under its own lock key.
TEST_F(SchedTest, TenantsSharingAnObjUUIDEachGetTheirOwnStates) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisServer redis;
  ASSERT_TRUE(redis.Ok()) << redis.Problem();
  auto c = Settings();
  c.Cron.StateTaskInterval = 2;
  c.Cron.CronMode = "distributed";
  c.Cron.LockType = "redis";
  c.Redis.Host = redis.Host();
  c.Redis.Port = redis.Port();
  c.Redis.User.clear();
  c.Redis.Password.clear();
  config::Publish(c);
  // The second tenant's database, reached through its own handle; the plans of its passes must go
  // on using that handle.
  auto other = env->TenantDriver("tenant_b");
  ASSERT_TRUE(other);
  const std::string b = "tenant_b";
  // SetUp empties the default database only, so the tenant's tables are cleared here.
  env->Sql("DELETE FROM res_obj; DELETE FROM nodes; DELETE FROM backup_rule; DELETE FROM schedule_svr; "
           "DELETE FROM ip_token;", b);
  // The same resource in both, each with a rule of its own: the schedule server
  // reports the origin's rule only, so the clone's keeps its own status.
  for (const std::string& db : {std::string(), b}) {
    // An empty database name stands for the default one, the origin; it gets the rule bk-a and the
    // clone gets bk-b. All other rows are alike.
    env->Sql("INSERT INTO res_obj (obj_uuid, obj_name, obj_type, obj_subtype, config_addr, config_port, proxy_switch, "
             "is_ssl) VALUES ('n-s', 'shared', 0, 0, '127.0.0.1', " + std::to_string(env->http.Port()) + ", 0, 0)", db);
    env->Sql("INSERT INTO backup_rule (task_uuid, group_uuid, is_duplicate, client_list, status) VALUES ('" +
             std::string(db.empty() ? "bk-a" : "bk-b") + "', 'g-s', 0, 'n-s', 'RUNNING')", db);
    env->Sql("INSERT INTO schedule_svr VALUES ('127.0.0.1', " + std::to_string(env->https.Port()) + ", '', '')", db);
    env->Sql("INSERT INTO ip_token VALUES ('127.0.0.1', " + std::to_string(env->https.Port()) + ", 5, 'u', '', 't')",
             db);
  }
  env->http.Behave({{"node.ping", {{"string", R"({"code":0,"message":"","Version":"1"})"}}}});
  json rule = {{"biz_type", "x"}, {"rc_time", 3},      {"task_uuid", "bk-a"}, {"next_plan", nullptr},
               {"mount_path", ""}, {"status", "RUN"}, {"wk_uuid", "n-s"},    {"time", 1}};
  env->https.Behave({{"schedule.backup_rule_info",
                      {{"string", json{{"code", 0}, {"message", ""}, {"rules_info", json::array({rule})}}.dump()}}}});

  auto state = std::make_shared<SharedState>();
  ASSERT_TRUE(InitRedis(state->locks));
  SchedulerPipeline pipeline;
  pipeline.InitScheduler(state);
  // Passes of the two tenants in turn, as their tasks make them.
  for (int i = 0; i < 2; ++i) {
    // The second round shows that a pass for one tenant neither drops nor replaces the plan of the
    // other, though both list n-s.
    pipeline.updateSchedulePlan(*env->Driver(), "cc-a");
    pipeline.updateSchedulePlan(*other, "cc-b");
  }
  EXPECT_EQ(pipeline.scheduler()->Plans(), 2u);
  // Each database holds a single rule, so no condition is needed. Anything that is not yet a state
  // gives an empty string.
  auto status = [&](const std::string& db) {
    auto j = json::parse(env->Value("SELECT state FROM backup_rule", db), nullptr, false);
    return j.is_object() && j.contains("n-s") ? j["n-s"].value("status", "") : std::string();
  };
  // Both tenants ask for the same resource, so only the tenant's uuid at the end of the path tells
  // their requests apart.
  auto asked = [&](const std::string& cc) {
    for (auto& r : console->RequestsFor("n-s")) {
      if (r["path"].get<std::string>().ends_with("/cc_uuid/" + cc)) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return status("") == "RUN" && status(b) == "RUNNING" && asked("cc-a") && asked("cc-b"); },
                      60s))
      << "origin " << status("") << ", clone " << status(b);
  // Cleared, then written again by the next periods: each by its own plan.
  for (const std::string& db : {std::string(), b}) env->Sql("UPDATE backup_rule SET state = NULL", db);
  EXPECT_TRUE(WaitFor([&] { return status("") == "RUN" && status(b) == "RUNNING"; }, 30s))
      << "origin " << status("") << ", clone " << status(b);
  // Stopped before the last reads, so that no job can write between them.
  pipeline.StopScheduler();
  EXPECT_EQ(status(""), "RUN");
  EXPECT_EQ(status(b), "RUNNING");
  // Locked per tenant: the two jobs never turn each other away.
  EXPECT_GT(std::atoi(redis.Cli({"EXISTS", "cc-a:n-s"}).out.c_str()) + std::atoi(redis.Cli({"EXISTS", "cc-b:n-s"}).out.c_str()), 0);
  // A key without the tenant would be shared by both and make one job skip; it must not exist.
  EXPECT_EQ(redis.Cli({"EXISTS", "n-s"}).out, "0\n");
}

// The cmdstat calls of SET since the server started.
int64_t setCalls(testing::RedisServer& s) {
  // The statistics hold one line per command used, such as "cmdstat_set:calls=5,...". The prefix
  // is 18 characters long, and the number ends at the comma. No such line means no SET yet, so 0.
  const std::string out = s.Cli({"INFO", "commandstats"}).out;
  const auto at = out.find("cmdstat_set:calls=");
  return at == std::string::npos ? 0 : std::atoll(out.c_str() + at + 18);
}

// "redlock" for state jobs: a majority of servers holding the name for another
// ends the attempt at once, with the info entry; attempts that fall short for
// another reason (a server down, a split vote) are repeated, and after the last
// the error is logged.
TEST_F(SchedTest, RedlockStateJobEndsAtOnceWhenAMajorityHoldsIt) {
  ORDANIX_REQUIRE_REDIS();
  // Three servers, so a majority is two.
  testing::RedisGroup group(3);
  ASSERT_TRUE(group.Ok()) << group.Problem();
  auto c = Settings();
  c.Cron.CronMode = "distributed";
  c.Cron.LockType = "redlock";
  c.Servers.Hosts = group.Hosts();
  c.Redis.Port = group.Port();
  c.Redis.User.clear();
  c.Redis.Password.clear();
  config::Publish(c);
  LogCapture logs;
  auto state = std::make_shared<SharedState>();
  ASSERT_TRUE(InitRedis(state->locks));
  // Runs one job to its end on a scheduler of its own and stops it, so the call counts and log
  // entries are final when it returns.
  auto run = [&](const std::string& uuid) {
    auto p = std::make_shared<JobSchedulePlan>();
    p->CcUUID = "cc-r";
    models::Res r;
    r.ObjUUID = uuid;
    r.ObjType = 3;
    p->Res = std::make_shared<const models::Res>(r);
    p->Every = runtime::Schedule::Every(60s);
    p->NextTime = WallClock::now();
    Scheduler host(state);
    host.StorePlan(PlanKey("cc-r", uuid), p);
    EXPECT_TRUE(host.Start());
    EXPECT_TRUE(WaitFor([&] { return host.ResultsTaken() == 1; }, 30s));
    host.Stop();
  };

  // Another host holds the name on two of three servers.
  for (size_t i : {0u, 1u}) group.Server(i).Cli({"SET", "cc-r:r-1", "other", "PX", "60000"});
  // Taken after the keys above were planted, because those are SET calls too and would spoil the
  // difference.
  std::vector<int64_t> before;
  for (size_t i = 0; i < 3; ++i) before.push_back(setCalls(group.Server(i)));
  run("r-1");
  // The free third server is asked once as well; a difference of 1 on each server means that there
  // was no second attempt.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(setCalls(group.Server(i)) - before[i], 1) << i;  // one attempt
  auto held = logs.WithMsg("update state, acquiring lock failed, Others hold the lock, skip");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["level"], "info");
  EXPECT_EQ(held[0]["lockKey"], "cc-r:r-1");
  // The message is compared as a whole: the shorter text is the start of the "Others hold the
  // lock" entry found above, yet must not match it.
  EXPECT_TRUE(logs.WithMsg("update state, acquiring lock failed").empty());
  EXPECT_TRUE(console->RequestsFor("r-1").empty());

  // One server holds it for another, one is down: no majority either way, so
  // every attempt is repeated, and the free server saw each of them.
  group.Server(0).Cli({"SET", "cc-r:r-2", "other", "PX", "60000"});
  // Now only server 1 can grant the name: one of three, short of the two needed, while the other
  // holder has just one server as well.
  group.Server(2).Stop();
  const int64_t free0 = setCalls(group.Server(1));
  run("r-2");
  // One SET per attempt on the free server, so this number is the limit of attempts and has to
  // follow it if the limit changes.
  EXPECT_EQ(setCalls(group.Server(1)) - free0, 32);
  auto failed = logs.WithMsg("update state, acquiring lock failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["lockKey"], "cc-r:r-2");
  // Still the single entry from the r-1 run: the split vote is logged as an error and not as a
  // lock held by others.
  EXPECT_EQ(logs.WithMsg("update state, acquiring lock failed, Others hold the lock, skip").size(), 1u);
  EXPECT_TRUE(console->RequestsFor("r-2").empty());
}

}  // namespace
}  // namespace ordanix::cronctl
