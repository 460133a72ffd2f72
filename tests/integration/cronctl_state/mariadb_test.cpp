// The node and rule state writes through the MySQL driver, on MariaDB with the
// same console schema.
#include <gtest/gtest.h>

#include "cronctl/node_state.h"
#include "cronctl/rule_state.h"
#include "integration/cronctl_state/state_env.h"
#include "models/engine.h"
#include "support/rpc_listeners.h"

namespace ordanix::cronctl {
namespace {

using nlohmann::json;
namespace mi = models::itest;

// The value of the first row of a --batch answer (after its header line).
std::string FirstValue(const std::string& output) {
  // The header ends at the first newline, so "state\n{...}\n" gives "{...}". Output without a
  // newline gives an empty string, on which json::parse throws in the callers below.
  auto nl = output.find('\n');
  if (nl == std::string::npos) return "";
  auto rest = output.substr(nl + 1);
  if (auto end = rest.find('\n'); end != std::string::npos) rest.resize(end);
  return rest;
}

TEST(MariaDbStates, NodeAndRuleStatesWritten) {
  ORDANIX_SKIP_IF_MISSING(mi::Missing(mi::Backend::MariaDB));
  std::string why;
  auto* env = itest::StateEnv::Get(why);
  if (env == nullptr) GTEST_SKIP() << why;
  auto db = mi::ConsoleDb::Start(mi::Backend::MariaDB);
  ASSERT_TRUE(db) << db.error();
  auto settings = (*db)->Settings();
  // With this switch on, a node that does not answer gets OFFLINE written to its row; with it off,
  // the row would stay as it was and the check below would have nothing to read.
  settings.Cron.StateSkipOffline = true;
  config::Publish(settings);
  auto engine = models::initDB((*db)->DbName());
  ASSERT_NE(engine, nullptr);
  auto driver = std::make_shared<models::DBDriver>(engine);
  auto* my = (*db)->mariadb();
  // The test adds only the rule row. The nodes row for node-1111 must already be in the started
  // database, because a node write without a matching row is dropped.
  ASSERT_EQ(my->Sql("DELETE FROM backup_rule; INSERT INTO backup_rule (task_uuid, status) VALUES ('bk-m', 'x')",
                    (*db)->DbName())
                .exitCode,
            0);

  JobExecuteInfo job;
  job.CcUUID = "cc-m";
  job.DbDriver = driver;
  auto res = std::make_shared<models::Res>();
  res->ObjUUID = "node-1111";
  res->ConfigAddr = "127.0.0.1";
  // Nothing listens on this port, so the probe fails and detectNodeStatus takes the path that
  // writes the state.
  res->ConfigPort = testsupport::ClosedLoopbackPort();
  job.Res = res;
  EXPECT_FALSE(detectNodeStatus(*env->Rpc(), job));
  auto node = json::parse(FirstValue(my->Sql("SELECT state FROM nodes WHERE node_uuid = 'node-1111'", (*db)->DbName()).output));
  EXPECT_EQ(node["status"], "OFFLINE");
  // The detail must be a JSON null, not an empty string or a missing key.
  EXPECT_TRUE(node["detail"].is_null());

  // The peer's reply is a JSON document carried inside an XML-RPC string. Its task_uuid and
  // wk_uuid match the BizObj below, while its status "RUN" differs from the object's "RUNNING", so
  // the final check can tell the peer's answer from the input.
  env->https.Behave({{"schedule.backup_rule_info",
                      {{"string", json{{"code", 0},
                                       {"rules_info",
                                        {{{"task_uuid", "bk-m"}, {"wk_uuid", "w-1"}, {"status", "RUN"}, {"rc_time", 8}}}}}
                                      .dump()}}}});
  auto svr = std::make_shared<models::ScheduleSvr>();
  svr->RpcAddr = "127.0.0.1";
  svr->RpcPort = env->https.Port();
  models::BizObj b;
  b.BizType = "backup_rule";
  b.TaskUuid = "bk-m";
  b.Status = "RUNNING";
  b.WkUuid = "w-1";
  syncRuleStates(RuleSyncInput{std::make_shared<const std::vector<models::BizObj>>(1, b), svr, "cc-m", driver, 0},
                 RuleSync{env->Rpc(), std::make_shared<InFlightRules>()});
  // The state column holds an object keyed by wk_uuid, here {"w-1": {...}}. Reading it straight
  // away relies on the write being finished when syncRuleStates returns.
  auto rule = json::parse(FirstValue(my->Sql("SELECT state FROM backup_rule WHERE task_uuid = 'bk-m'", (*db)->DbName()).output));
  EXPECT_EQ(rule["w-1"]["status"], "RUN");
  EXPECT_EQ(rule["w-1"]["rc_time"], 8);
}

}  // namespace
}  // namespace ordanix::cronctl
