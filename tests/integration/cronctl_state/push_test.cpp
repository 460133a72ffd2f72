// pushState against the IA-proxy peer, the console views on PostgreSQL and a
// real Pushgateway, read back through its API.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "cronctl/push.h"
#include "integration/cronctl_state/state_env.h"
#include "support/http_client.h"
#include "support/rpc_listeners.h"
#include "support/server_process.h"

namespace ordanix::cronctl {
namespace {

using nlohmann::json;
using itest::LogCapture;

using itest::kGatewayBinary;
using itest::Pushgateway;

// Wraps a JSON reply as the peer's string answer: the document is dumped to text, because the
// proxy methods return JSON inside an XML-RPC string.
json Text(const json& v) { return json{{"string", v.dump()}}; }

class PushTest : public ::testing::Test {
 protected:
  // Starts one gateway for the whole test process on first use. A failed attempt is remembered as
  // well, so later tests get the same reason without trying again. As its groups outlive a test,
  // the tests use their own instance or job names.
  static Pushgateway* Gateway(std::string& why) {
    static std::unique_ptr<Pushgateway> gw;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
      tried = true;
      if (!testsupport::FindExecutable({kGatewayBinary})) {
        failure = "prometheus-pushgateway is not installed";
      } else {
        auto g = std::make_unique<Pushgateway>();
        // Kept only once it has started; otherwise gw stays null and the caller reads the reason
        // from why.
        if (g->Start(failure)) gw = std::move(g);
      }
    }
    why = failure;
    return gw.get();
  }

  void SetUp() override {
    env = itest::StateEnv::Get(why);
    // Skipped when there is no environment, because Gateway overwrites why and would lose the
    // first reason.
    if (env != nullptr) gw = Gateway(why);
    if (env == nullptr || gw == nullptr) {
      if (testsupport::InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // Type 5 rows are asked about as nodes and type 2 as databases, while x-1 with type 0 is
    // counted as a resource but never pushed. The rule sr-off is inactive and must not appear in a
    // request.
    env->Sql(
        "DELETE FROM res_obj; DELETE FROM stream_rule;"
        "INSERT INTO res_obj (obj_uuid, obj_name, obj_type) VALUES"
        " ('n-1', 'one', 5), ('n-2', 'two', 5), ('n-3', 'three', 5), ('db-1', 'orders', 2), ('x-1', 'plain', 0);"
        "INSERT INTO stream_rule (rule_uuid, rule_name, active) VALUES ('sr-1', 'a', 1), ('sr-2', 'b', 1), "
        "('sr-off', 'c', 0);");
    // The tests change this copy further, and a change takes effect only after another
    // config::Publish.
    settings = env->Settings();
    settings.Push.Enabled = true;
    settings.Push.Urls = {"127.0.0.1:" + std::to_string(gw->Port()) + "/"};
    config::Publish(settings);
    // The replies mix the cases of the health rules: upper and lower case states, an ignored
    // process, a stopped one, a node without Processes, and n-9, which nobody asked about.
    proxy = {
        {"IA.RPC_NODE_STATUS",
         Text({{"Result", 0},
               {"Nodes",
                {{"n-1", {{"state", "ONLINE"}, {"Processes", {{"agent", "OK"}, {"extra", "Ignore"}}}}},
                 {"n-2", {{"state", "online"}, {"Processes", {{"agent", "OK"}, {"mover", "stopped"}}}}},
                 {"n-3", {{"state", "online"}}},
                 {"n-9", {{"state", "online"}, {"Processes", {{"agent", "ok"}}}}}}}})},
        {"IA.RPC_DB_STATE", Text({{"Result", 0}, {"Dbs", {{"db-1", {{"state", "Normal"}}}}}})},
        {"IA.RPC_RULE_STATE",
         Text({{"Result", 0},
               {"Msg", ""},
               {"Rules",
                {{"sr-1", {{"wStage", "Track"}, {"bStage", "track"}, {"wState", 0}, {"bState", 0}}},
                 {"sr-2", {{"wStage", "track"}, {"bStage", "track"}, {"wState", 0}, {"bState", 1}}}}}})},
    };
    env->http.Behave(proxy);
  }

  std::string why;
  itest::StateEnv* env = nullptr;
  Pushgateway* gw = nullptr;
  config::Config settings;
  json proxy;
};

TEST_F(PushTest, SeriesUnderJobAndInstance) {
  LogCapture logs;
  EXPECT_TRUE(pushState(*env->Rpc(), *env->Driver(), "cc-push"));
  // n-1 is 1 because "Ignore" does no harm, n-2 is 0 for its stopped mover, and n-3 is 0 for lack
  // of processes. n-9 is pushed although it is not in res_obj. sr-2 is 0 because its bState is 1,
  // though both stages are "track".
  const std::map<std::string, std::string> want = {{"n-1", "1"},  {"n-2", "0"},  {"n-3", "0"}, {"n-9", "1"},
                                                   {"db-1", "1"}, {"sr-1", "1"}, {"sr-2", "0"}};
  // The whole map is compared, so an unexpected extra series fails the test as well as a missing
  // one.
  EXPECT_EQ(gw->Series("CDC", "cc-push"), want);
  auto nodeReq = json::parse(env->http.Calls("IA.RPC_NODE_STATUS").at(0)["params"][0].get<std::string>());
  EXPECT_EQ(nodeReq, (json{{"cc_uuid", "cc-push"}, {"node_uuids", {"n-1", "n-2", "n-3"}}}));
  auto ruleReq = json::parse(env->http.Calls("IA.RPC_RULE_STATE").at(0)["params"][0].get<std::string>());
  EXPECT_EQ(ruleReq["rule_uuids"], (json{"sr-1", "sr-2"}));
  // All five res_obj rows are counted here, including x-1, which gets no series.
  EXPECT_EQ(logs.WithMsg(">>> Get all resource").at(0)["count"], 5);
  EXPECT_EQ(logs.WithMsg(">>> skip, Not Active DB").size(), 1u);
  EXPECT_EQ(logs.WithMsg(">>> push state done").size(), 1u);
  EXPECT_TRUE(logs.WithMsg("Could not push application health to Pushgateway").empty());

  // The next run replaces the group: an IA proxy that cannot be reached pushes
  // every asked object at 0, and n-9 is gone.
  settings.Iaproxy.Port = testsupport::ClosedLoopbackPort();
  config::Publish(settings);
  EXPECT_TRUE(pushState(*env->Rpc(), *env->Driver(), "cc-push"));
  EXPECT_EQ(gw->Series("CDC", "cc-push"), (std::map<std::string, std::string>{{"n-1", "0"},
                                                                              {"n-2", "0"},
                                                                              {"n-3", "0"},
                                                                              {"db-1", "0"},
                                                                              {"sr-1", "0"},
                                                                              {"sr-2", "0"}}));
}

TEST_F(PushTest, LabelsOfTheGroupingKey) {
  // The slash cannot stand in a path segment of the push URL, so this job name needs the gateway's
  // base64 form of the label.
  settings.Push.JobName = "a/b job";
  settings.Push.IdName = "obj";
  settings.Push.MetricName = "healthy";
  settings.Push.Urls = {"http://127.0.0.1:" + std::to_string(gw->Port())};
  config::Publish(settings);
  EXPECT_TRUE(pushState(*env->Rpc(), *env->Driver(), ""));  // an empty instance takes the base64 form too
  auto reply = testing::HttpGet(gw->Port(), "/api/v1/metrics");
  ASSERT_TRUE(reply);
  bool found = false;
  const auto doc = json::parse(reply->body);
  // The gateway is shared with the other tests and may still hold their groups, so only the group
  // with this job name is examined. The found flag keeps the loop from passing when there is none.
  for (const auto& group : doc["data"]) {
    if (group["labels"]["job"] != "a/b job") continue;
    found = true;
    // An empty label and an absent one both pass, since Prometheus treats them as the same.
    EXPECT_EQ(group["labels"].value("instance", ""), "");
    ASSERT_TRUE(group.contains("healthy"));
    EXPECT_EQ(group["healthy"]["metrics"][0]["labels"].count("obj"), 1u);
    EXPECT_EQ(group["healthy"].value("help", ""), std::string(kHealthHelp));  // what the value means
  }
  EXPECT_TRUE(found) << reply->body;
}

TEST_F(PushTest, OneGatewayDownOrSlowTheOtherStillReceives) {
  testsupport::SilentListener slow;
  ASSERT_TRUE(slow.ok());
  // A refused port, an empty entry, a listener that never replies, and last the real gateway,
  // which is reached only if the ones before it do not stop the run.
  settings.Push.Urls = {"127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()), "",
                        "127.0.0.1:" + std::to_string(slow.Port()), "127.0.0.1:" + std::to_string(gw->Port())};
  config::Publish(settings);
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  // The result is true even though two of the targets fail.
  EXPECT_TRUE(pushState(*env->Rpc(), *env->Driver(), "cc-two", std::chrono::milliseconds(1500)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(gw->Series("CDC", "cc-two").at("n-1"), "1");
  // The refused and the slow target are logged; the empty entry is passed over without a message.
  EXPECT_EQ(logs.WithMsg("Could not push application health to Pushgateway").size(), 2u);
  EXPECT_LT(took, std::chrono::seconds(15));  // the slow one was cut by the time limit
  // Shows that the slow listener was really contacted, so the time check above did not pass merely
  // because it was left out.
  EXPECT_GE(slow.Accepted(), 1);
}

TEST_F(PushTest, NothingPushedWithoutActiveNodeOrUrl) {
  LogCapture logs;
  // Leaves db-1, x-1 and the active rules in place, so what stops the push is the lack of nodes.
  env->Sql("DELETE FROM res_obj WHERE obj_type = 5");
  EXPECT_FALSE(pushState(*env->Rpc(), *env->Driver(), "cc-none"));
  EXPECT_TRUE(env->http.Calls().empty());  // databases alone are not asked about
  EXPECT_TRUE(gw->Series("CDC", "cc-none").empty());

  env->Sql("INSERT INTO res_obj (obj_uuid, obj_name, obj_type) VALUES ('n-1', 'one', 5)");
  settings.Push.Urls = {};
  config::Publish(settings);
  // With a node but no URL the run still asks the proxy, logs its end and returns true; there is
  // just nowhere to send the result.
  EXPECT_TRUE(pushState(*env->Rpc(), *env->Driver(), "cc-none"));
  EXPECT_EQ(env->http.Calls("IA.RPC_NODE_STATUS").size(), 1u);
  EXPECT_EQ(logs.WithMsg(">>> push state done").size(), 1u);
  EXPECT_TRUE(gw->Series("CDC", "cc-none").empty());

  // The active stream rules are still there, and they do not start a push on their own either.
  env->Sql("DELETE FROM res_obj");
  EXPECT_FALSE(pushState(*env->Rpc(), *env->Driver(), "cc-none"));
}

TEST_F(PushTest, InvalidNamesAreLoggedNotThrown) {
  // Each pair has one bad name and one good one, so the metric name and the label name are tested
  // separately. Prometheus allows neither a space in the first nor a hyphen in the second.
  for (auto [metric, id] : {std::pair{"bad metric", "id"}, std::pair{"available", "bad-id"}}) {
    settings.Push.MetricName = metric;
    settings.Push.IdName = id;
    config::Publish(settings);
    LogCapture logs;
    EXPECT_FALSE(pushState(*env->Rpc(), *env->Driver(), "cc-bad")) << metric;
    EXPECT_EQ(logs.WithMsg("Could not push application health to Pushgateway").size(), 1u) << metric;
  }
  // Neither pass may leave a partial group behind on the gateway.
  EXPECT_TRUE(gw->Series("CDC", "cc-bad").empty());
}

}  // namespace
}  // namespace ordanix::cronctl
