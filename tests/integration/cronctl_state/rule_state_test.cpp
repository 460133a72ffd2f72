// The rule state synchronisation against the HTTPS schedule-server peer and the
// rule tables on PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cronctl/rule_state.h"
#include "integration/cronctl_state/state_env.h"
#include "support/rpc_listeners.h"

namespace ordanix::cronctl {
namespace {

using nlohmann::json;
using itest::LogCapture;

// The peer answers with this code in the token test below, where the run must refresh its token
// and repeat the call once.
constexpr int64_t kExpired = -1011112119;

// Builds a rule with one worker. The group is derived from the task, so "bk-1" gives "g-bk-1",
// which is what the request checks expect. Tests set the client list, duplicate mark and stored
// state themselves where they matter.
models::BizObj Rule(const std::string& table, const std::string& task, const std::string& status,
                    const std::string& wk) {
  models::BizObj b;
  b.BizType = table;
  b.TaskUuid = task;
  b.GroupUuid = "g-" + task;
  b.Status = status;
  b.WkUuid = wk;
  return b;
}

// The rule-info answer is JSON text carried inside a string reply, so it is dumped here and
// wrapped again for the peer. Without rules the member "rules_info" is left out altogether:
// Reply(0) carries only the code and an empty message.
json Reply(int64_t code, json rules = json::array()) {
  json r{{"code", code}, {"message", ""}};
  if (!rules.empty()) r["rules_info"] = rules;
  return json{{"string", r.dump()}};
}

// One record of "rules_info". The biz_type "ignored" and the time 1 are values that must not reach
// the stored state: the merge test expects the table name and the time of the run in their place.
json Returned(const std::string& task, const std::string& wk, const std::string& status, int64_t rc,
              json nextPlan = nullptr, const std::string& mount = "") {
  return json{{"biz_type", "ignored"}, {"rc_time", rc},          {"task_uuid", task}, {"next_plan", nextPlan},
              {"mount_path", mount},   {"status", status},       {"wk_uuid", wk},     {"time", 1}};
}

class RuleStateTest : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again to start each case with empty tables and a new
  // server object. It does not reset the peers or the keys in flight.
  void SetUp() override {
    env = itest::StateEnv::Get(why);
    if (env == nullptr) {
      if (testsupport::InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    config::Publish(env->Settings());
    // The database is shared by the whole test program and ids such as "bk-1" come back in many
    // tests, so a row left over could be mistaken for the result of this one.
    env->Sql(
        "DELETE FROM backup_rule; DELETE FROM recovery_rule; DELETE FROM fsp_recovery_rule; "
        "DELETE FROM bigdata_backup_rule; DELETE FROM container_backup_rule; DELETE FROM vp_backup_rule;");
    // A new object each time, so a token refreshed in one case, such as "tok-new", is not carried
    // into the next.
    svr = std::make_shared<models::ScheduleSvr>();
    svr->RpcAddr = "127.0.0.1";
    svr->RpcPort = env->https.Port();
    svr->Token.Store("tok-1");
    svr->OsUser = "os-admin";
    svr->Secret = "os-secret";
  }

  // Inserts a row for each rule and returns the input of a run. The row gets only its key and a
  // dummy status; the State a test sets on a rule stays in memory. The state column therefore
  // starts as NULL, and anything found there later was written by the run.
  RuleSyncInput Input(std::vector<models::BizObj> rules, int64_t type = 0) const {
    for (const auto& b : rules) {
      const char* key = RuleKeyColumn(type, b.BizType).data();
      env->Sql("INSERT INTO " + b.BizType + " (" + key + ", status) VALUES ('" + b.TaskUuid + "', 'x')");
    }
    return RuleSyncInput{std::make_shared<const std::vector<models::BizObj>>(std::move(rules)), svr, "cc-1", env->Driver(), type};
  }

  // JSON null means the row exists but its state was never written. A row that does not exist
  // gives empty text, on which json::parse throws, so the two cannot be confused.
  json State(const std::string& table, const std::string& task, const std::string& key = "task_uuid") const {
    auto text = env->Value("SELECT state FROM " + table + " WHERE " + key + " = '" + task + "'");
    if (text == "<null>") return nullptr;
    return json::parse(text);
  }

  // The rules of each schedule.backup_rule_info call received.
  std::vector<json> Requests() const {
    std::vector<json> out;
    // The first parameter of the call is itself JSON text and needs its own parse. The list covers
    // the calls since the last Behave, which may span several runs.
    for (auto& c : env->https.Calls("schedule.backup_rule_info")) out.push_back(json::parse(c["params"][0].get<std::string>()));
    return out;
  }

  // What the runs of one test share: the clients and the rules in flight.
  RuleSync Sync(std::chrono::milliseconds bound = kRuleInfoCallBound) const { return {env->Rpc(), inFlight, bound}; }

  std::string why;
  itest::StateEnv* env = nullptr;
  std::shared_ptr<models::ScheduleSvr> svr;
  // Kept when a test calls SetUp again, so a key that one case failed to release would still be
  // held in the next one.
  std::shared_ptr<InFlightRules> inFlight = std::make_shared<InFlightRules>();
};

// Seven rules go through one run, each on a different path to its state. Three of them (bk-1, bk-2
// and bk-end2) are asked about; the others get their state without a question to the server.
TEST_F(RuleStateTest, ProvisionalStatesQueryAndMerge) {
  auto plain = Rule("backup_rule", "bk-1", "RUNNING", "w-1");
  auto listed = Rule("backup_rule", "bk-2", "", "w-2");
  listed.RuleType = 1;
  // With RuleType 1 the clients come from this list and not from WkUuid. The order n-b, n-a is
  // deliberate: the request keeps it, while the stored state is sorted by client.
  listed.ClientList = R"([{"node_uuid":"n-b","obj_uuid":"o"},{"node_uuid":"n-a"}])";
  auto dup = Rule("backup_rule", "bk-dup", "RUNNING", "w-3");
  dup.IsDuplicate = 1;
  // An ended rule with a stored state is not asked about again; its rc_time of 123 is taken from
  // that state.
  auto ended = Rule("backup_rule", "bk-end", "FINISH", "w-4");
  ended.State = R"({"w-4":{"rc_time":123,"status":"FINISH"}})";
  // Ended too, but with no stored state, so this one is still asked about.
  auto endedFresh = Rule("backup_rule", "bk-end2", "FAILED", "w-5");
  // The stored state belongs to another client, w-x. That is enough to keep the rule out of the
  // request, but its rc_time of 9 must not pass to w-6, which ends up with 0.
  auto endedOther = Rule("backup_rule", "bk-end3", "STOP", "w-6");
  endedOther.State = R"({"w-x":{"rc_time":9}})";
  // A client list that does not parse leaves the rule without clients: it is not asked about, and
  // an empty object is stored.
  auto badList = Rule("recovery_rule", "rc-bad", "RUNNING", "w-7");
  badList.RuleType = 1;
  badList.ClientList = "oops";

  env->https.Behave({{"schedule.backup_rule_info",
                      Reply(0, json::array({Returned("bk-1", "w-1", "RUN", 11, {{"next_time", 5}, {"sched_name", "s"}}, "/m"),
                                            Returned("bk-1", "w-1", "RUN2", 12, nullptr, "/m2"),  // the last one wins
                                            Returned("bk-2", "n-a", "OK", 3),
                                            Returned("bk-2", "w-other", "NO", 1),  // not a client of the rule
                                            Returned("bk-zz", "w-1", "NO", 1),     // not a rule of this run
                                            Returned("bk-end", "w-4", "LATE", 77)}))}});
  LogCapture logs;
  // Taken in whole seconds before the run, so that the state's time, also in seconds, can be no
  // smaller.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  syncRuleStates(Input({plain, listed, dup, ended, endedFresh, endedOther, badList}), Sync());

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["cc_uuid"], "cc-1");
  EXPECT_EQ(reqs[0]["auth"], (json{{"token", "tok-1"}, {"user_uuid", ""}}));
  EXPECT_EQ(reqs[0]["rules"], (json::array({
                                  {{"task_uuid", "bk-1"}, {"group_uuid", "g-bk-1"}, {"client", {{{"wk_uuid", "w-1"}}}}},
                                  {{"task_uuid", "bk-2"},
                                   {"group_uuid", "g-bk-2"},
                                   {"client", {{{"wk_uuid", "n-b"}}, {{"wk_uuid", "n-a"}}}}},
                                  {{"task_uuid", "bk-end2"}, {"group_uuid", "g-bk-end2"}, {"client", {{{"wk_uuid", "w-5"}}}}},
                              })));

  auto s1 = State("backup_rule", "bk-1");
  ASSERT_TRUE(s1.is_object());
  ASSERT_EQ(s1.size(), 1u);
  auto w1 = s1["w-1"];
  EXPECT_GE(w1["time"].get<int64_t>(), before);
  // The time differs from run to run; once it is removed, the rest can be compared exactly.
  w1.erase("time");
  // The second record for bk-1 replaces the first one whole: its null next_plan also wipes out the
  // plan with next_time 5.
  EXPECT_EQ(w1, (json{{"biz_type", "backup_rule"}, {"rc_time", 12}, {"task_uuid", "bk-1"}, {"next_plan", nullptr},
                      {"mount_path", "/m2"}, {"status", "RUN2"}, {"wk_uuid", "w-1"}}));
  // Member order as written: the record's fields.
  auto raw = env->Value("SELECT state FROM backup_rule WHERE task_uuid = 'bk-1'");
  // Parsing would sort the members by name and hide their order, so the raw text is compared. A
  // search from position 0 that returns 0 means the text begins with this prefix.
  EXPECT_EQ(raw.rfind(R"({"w-1":{"biz_type":"backup_rule","rc_time":12,"task_uuid":"bk-1","next_plan":null,)", 0), 0u)
      << raw;

  auto s2 = State("backup_rule", "bk-2");
  ASSERT_EQ(s2.size(), 2u);
  EXPECT_EQ(s2["n-a"]["status"], "OK");
  EXPECT_EQ(s2["n-a"]["rc_time"], 3);
  EXPECT_EQ(s2["n-b"]["status"], "UNKNOWN");  // empty status, not answered
  // A client without an answer keeps the provisional plan with zero and empty members, unlike an
  // answered client, which takes over the plan of the reply, even a null one.
  EXPECT_EQ(s2["n-b"]["next_plan"], (json{{"next_time", 0}, {"sched_name", ""}}));
  // The node uuid is only the key under which a client is stored. The record inside carries the
  // rule's own worker, even for n-a, whose reply said "n-a".
  for (const char* c : {"n-a", "n-b"}) EXPECT_EQ(s2[c]["wk_uuid"], "w-2") << c;
  auto raw2 = env->Value("SELECT state FROM backup_rule WHERE task_uuid = 'bk-2'");
  EXPECT_LT(raw2.find("\"n-a\""), raw2.find("\"n-b\""));

  EXPECT_EQ(State("backup_rule", "bk-dup")["w-3"]["status"], "WAIT_SUBMIT");
  auto se = State("backup_rule", "bk-end")["w-4"];
  EXPECT_EQ(se["rc_time"], 77);  // merged: the reply names it although it was not asked
  EXPECT_EQ(State("backup_rule", "bk-end3")["w-6"]["rc_time"], 0);
  EXPECT_EQ(State("backup_rule", "bk-end3")["w-6"]["status"], "STOP");
  // An empty object and not null: the row was written although the rule has no clients.
  EXPECT_EQ(State("recovery_rule", "rc-bad"), json::object());
  ASSERT_EQ(logs.WithMsg("[updateState] unmarshal rule client list error").size(), 1u);
  EXPECT_EQ(logs.WithMsg("[updateState] unmarshal rule client list error")[0]["client_list"], "oops");
  auto skipped = logs.WithMsg("[updateState] skip rule ");
  ASSERT_EQ(skipped.size(), 1u);
  // The log shows the stored value, although the reply's 77 replaces it in the database
  // afterwards.
  EXPECT_EQ(skipped[0]["rc_time"], 123);
  EXPECT_FALSE((*inFlight).Contains(InFlightKey("cc-1", "bk-1")));
}

// The stored state has a member of the wrong types for the rule's own client and a sound one for
// another client. Neither may supply an rc_time, and the run must still write the rule's status.
TEST_F(RuleStateTest, EndStatusCarriesStoredRcTime) {
  auto ended = Rule("backup_rule", "bk-end", "DISABLE", "w-4");
  ended.State = R"({"w-4":{"rc_time":"bad","status":1},"w-9":{"rc_time":5}})";
  env->https.Behave({{"schedule.backup_rule_info", Reply(0)}});
  LogCapture logs;
  syncRuleStates(Input({ended}), Sync());
  // This holds for a null member and for a missing one alike, since indexing a JSON object by an
  // absent key yields null.
  EXPECT_TRUE(Requests()[0]["rules"].is_null());  // asked even with nothing to ask
  EXPECT_EQ(logs.WithMsg("[updateState] unmarshal rule state error").size(), 1u);
  auto s = State("backup_rule", "bk-end");
  EXPECT_EQ(s["w-4"]["rc_time"], 0);  // the bad member was dropped
  EXPECT_EQ(s["w-4"]["status"], "DISABLE");
  EXPECT_FALSE(s.contains("w-9"));
}

// Each case makes the rule-info call fail in another way. The clients that were asked about become
// UNKNOWN, while the duplicate rule, which needs no answer, keeps WAIT_SUBMIT.
TEST_F(RuleStateTest, FailedCallsLeaveQueriedClientsUnknown) {
  testsupport::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* name;
    int port;
    json behaviour;
    std::chrono::milliseconds bound;
  } cases[] = {
      {"unreachable", testsupport::ClosedLoopbackPort(), json::object(), kRuleInfoCallBound},
      {"silent", silent.Port(), json::object(), kRuleInfoCallBound},
      {"answers garbage", env->https.Port(), {{"schedule.backup_rule_info", {{"raw", "<methodResponse><params>"}}}},
       kRuleInfoCallBound},
      // Headers at once, then one byte every 200 ms: only the overall bound ends it.
      {"trickles", env->https.Port(),
       {{"schedule.backup_rule_info", {{"string", std::string(400, ' ')}, {"trickle", 0.2}}}},
       std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SetUp();
    // Must follow SetUp, which points the server object back at the HTTPS peer.
    svr->RpcPort = c.port;
    env->https.Behave(c.behaviour);
    auto running = Rule("backup_rule", "bk-1", "RUNNING", "w-1");
    // The rule is still running, so this rc_time is not carried over: the result is 0, not 50.
    running.State = R"({"w-1":{"rc_time":50}})";
    auto dup = Rule("backup_rule", "bk-dup", "RUNNING", "w-3");
    dup.IsDuplicate = 2;
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    syncRuleStates(Input({running, dup}), Sync(c.bound));
    const auto took = std::chrono::steady_clock::now() - start;
    auto s = State("backup_rule", "bk-1")["w-1"];
    EXPECT_EQ(s["status"], "UNKNOWN") << c.name;
    EXPECT_EQ(s["rc_time"], 0) << c.name;
    EXPECT_EQ(State("backup_rule", "bk-dup")["w-3"]["status"], "WAIT_SUBMIT") << c.name;
    EXPECT_EQ(logs.WithMsg("[updateState] get rule info error").size(), 1u) << c.name;
    // Only a case with a bound of its own is timed. At 200 ms a byte, the 400 spaces would take
    // about 80 s, so ending within 20 s shows that the bound of 1.5 s cut the call off.
    if (c.bound < kRuleInfoCallBound) {
      EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
    }
  }
}

// An expired token leads to one refresh and at most one repeated call. Where no usable answer
// follows, the rule keeps its own status RUNNING and does not become UNKNOWN as after a failed
// call.
TEST_F(RuleStateTest, TokenExpiredRefreshesOnceAndRepeatsOnce) {
  const json key{{"string", R"({"error":0,"publicKey":"pk"})"}};
  const json token{{"string", R"({"code":0,"token":"tok-new","message":""})"}};
  const json answered = Reply(0, json::array({Returned("bk-1", "w-1", "RUN", 4)}));
  struct Case {
    const char* name;
    json ruleInfo;
    json auth;
    size_t calls;
    size_t refreshes;
    const char* status;
    const char* storedToken;
    // Cases that do not test time leave this out. In the last case the token reply is 42
    // characters long; at 200 ms each it needs more than 8 s, far beyond the 1.5 s allowed.
    std::chrono::milliseconds bound = kRuleInfoCallBound;
  } cases[] = {
      {"expired once", {{"seq", {Reply(kExpired), answered}}}, token, 2, 1, "RUN", "tok-new"},
      {"expired forever", Reply(kExpired), token, 2, 1, "RUNNING", "tok-new"},
      {"refresh refused", Reply(kExpired), {{"string", R"({"code":3,"token":"","message":"no"})"}}, 1, 1, "RUNNING",
       "tok-1"},
      // A refresh whose reply trickles runs out of the bound: a failed refresh.
      {"refresh trickles", Reply(kExpired), {{"string", R"({"code":0,"token":"tok-late","message":""})"}, {"trickle", 0.2}},
       1, 1, "RUNNING", "tok-1", std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SetUp();
    env->https.Behave({{"schedule.backup_rule_info", c.ruleInfo}, {"rpc.getPublicKey", key}, {"rpc.node_os_auth", c.auth}});
    LogCapture logs;
    syncRuleStates(Input({Rule("backup_rule", "bk-1", "RUNNING", "w-1")}), Sync(c.bound));
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), c.calls) << c.name;
    EXPECT_EQ(reqs[0]["auth"]["token"], "tok-1") << c.name;
    if (c.calls == 2) {
      EXPECT_EQ(reqs[1]["auth"]["token"], "tok-new") << c.name;
    }
    auto auths = env->https.Calls("rpc.node_os_auth");
    ASSERT_EQ(auths.size(), c.refreshes) << c.name;
    auto authReq = json::parse(auths[0]["params"][0].get<std::string>());
    EXPECT_EQ(authReq["os_user"], "os-admin") << c.name;
    EXPECT_EQ(authReq["os_passwd"], "os-secret") << c.name;
    // A refresh that fails must leave the old token in place; a good one is stored even when the
    // repeated call is answered as expired again.
    EXPECT_EQ(svr->Token.Load(), c.storedToken) << c.name;
    EXPECT_EQ(State("backup_rule", "bk-1")["w-1"]["status"], c.status) << c.name;
    // The first expired reply is logged with the token masked; a repeated one is not.
    auto logged = logs.WithMsg("[updateState] get rule info");
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0]["req"].get<std::string>().find("tok-1"), std::string::npos) << c.name;
    EXPECT_NE(logged[0]["req"].get<std::string>().find("******"), std::string::npos) << c.name;
    // A token still equal to "tok-1" marks the two cases whose refresh failed. The std::string
    // makes this a comparison of text and not of pointers.
    EXPECT_EQ(logs.WithMsg("[updateState] get rule info, refresh token error").size(), c.storedToken == std::string("tok-1") ? 1u : 0u)
        << c.name;
  }
}

// Input inserts the row under the column RuleKeyColumn names, while State reads it back under the
// column listed here. A wrong mapping therefore fails at the insert or at the read.
TEST_F(RuleStateTest, KeyColumnByTableAndResourceType) {
  struct Case {
    int64_t type;
    const char* table;
    const char* key;
  } cases[] = {
      {0, "backup_rule", "task_uuid"},          {0, "fsp_recovery_rule", "rule_uuid"},
      {1, "vp_backup_rule", "task_uuid"},       {16, "bigdata_backup_rule", "rule_uuid"},
      {21, "container_backup_rule", "rule_uuid"},
  };
  env->https.Behave({{"schedule.backup_rule_info", Reply(0)}});
  for (const auto& c : cases) {
    SetUp();
    syncRuleStates(Input({Rule(c.table, "k-1", "RUNNING", "w-1")}, c.type), Sync());
    auto s = State(c.table, "k-1", c.key);
    ASSERT_TRUE(s.is_object()) << c.table;
    EXPECT_EQ(s["w-1"]["biz_type"], c.table);
  }
}

TEST_F(RuleStateTest, FailedWriteIsLoggedAndTheOthersGoOn) {
  env->https.Behave({{"schedule.backup_rule_info", Reply(0)}});
  auto input = Input({Rule("recovery_rule", "rc-1", "RUNNING", "w-1"), Rule("backup_rule", "bk-1", "RUNNING", "w-1")});
  // Makes each state update on this one table fail. The rows are already in place, as Input ran
  // before.
  env->Sql("ALTER TABLE recovery_rule RENAME COLUMN state TO state_gone");
  LogCapture logs;
  syncRuleStates(input, Sync());
  // Undone before any check, because later tests use the same tables and a failed ASSERT would
  // leave the function early.
  env->Sql("ALTER TABLE recovery_rule RENAME COLUMN state_gone TO state");
  auto failed = logs.WithMsg("[updateState] update db rule info state failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["task_uuid"], "rc-1");
  EXPECT_TRUE(State("backup_rule", "bk-1").is_object());
  // The key is released even though the write failed; otherwise later runs would pass over the
  // rule.
  EXPECT_FALSE((*inFlight).Contains(InFlightKey("cc-1", "rc-1")));
}

TEST_F(RuleStateTest, InFlightRuleIsWrittenByOneRunOnly) {
  env->https.Behave({{"schedule.backup_rule_info", Reply(0)}});
  // The test itself plays the other run that holds this rule.
  ASSERT_TRUE((*inFlight).TryAdd(InFlightKey("cc-1", "bk-held")));
  syncRuleStates(Input({Rule("backup_rule", "bk-held", "RUNNING", "w-1"), Rule("backup_rule", "bk-1", "RUNNING", "w-1")}), Sync());
  EXPECT_TRUE(State("backup_rule", "bk-held").is_null());
  EXPECT_TRUE(State("backup_rule", "bk-1").is_object());
  EXPECT_TRUE((*inFlight).Contains(InFlightKey("cc-1", "bk-held")));  // not this run's to remove
  (*inFlight).Remove(InFlightKey("cc-1", "bk-held"));
  EXPECT_EQ(Requests()[0]["rules"].size(), 1u);

  // Two nodes sharing a rule, synchronised at the same moment.
  SetUp();
  // The delayed answer keeps the first run inside its call while the second starts, so that the
  // two really overlap.
  env->https.Behave({{"schedule.backup_rule_info", {{"string", json{{"code", 0}}.dump()}, {"delay", 1}}}});
  auto input = Input({Rule("backup_rule", "bk-shared", "RUNNING", "w-1")});
  std::jthread a([&] { syncRuleStates(input, Sync()); });
  std::jthread b([&] { syncRuleStates(input, Sync()); });
  a.join();
  b.join();
  size_t asked = 0;
  // A run left without rules still sends its request, with no array in it, so the rules are
  // counted and not the calls.
  for (auto& r : Requests()) asked += r["rules"].is_array() ? r["rules"].size() : 0;
  EXPECT_EQ(asked, 1u);
  EXPECT_FALSE((*inFlight).Contains(InFlightKey("cc-1", "bk-shared")));

  // The same task uuid in two tenants (a cloned tenant database) is two rules:
  // both are synchronised at once.
  SetUp();
  env->https.Behave({{"schedule.backup_rule_info", {{"string", json{{"code", 0}}.dump()}, {"delay", 1}}}});
  // The copy shares the rule list and the server; only the tenant differs, and with it the key in
  // flight. Just the requests are checked here, since SetUp has deleted the row behind the input.
  auto clone = input;
  clone.CcUUID = "cc-clone";
  std::jthread c([&] { syncRuleStates(input, Sync()); });
  std::jthread d([&] { syncRuleStates(clone, Sync()); });
  c.join();
  d.join();
  asked = 0;
  for (auto& r : Requests()) asked += r["rules"].is_array() ? r["rules"].size() : 0;
  EXPECT_EQ(asked, 2u);
}

// Six dispatches, three with the rule and three with an empty list, may cause only one call in
// all, so two of the three resource types must be passed over.
TEST_F(RuleStateTest, DispatchRunsOnItsOwnTask) {
  env->https.Behave({{"schedule.backup_rule_info", Reply(0)}});
  runtime::Executor executor;
  auto input = Input({Rule("backup_rule", "bk-1", "RUNNING", "w-1")});
  for (int64_t type : {2, 5, 0}) {
    JobExecuteInfo job;
    job.CcUUID = "cc-1";
    job.DbDriver = env->Driver();
    auto res = std::make_shared<models::Res>();
    res->ObjType = type;
    job.Res = res;
    job.SchedSvr = svr;
    job.BizList = input.BizList;
    updateRelatedStatus(job, executor, Sync());
    job.BizList = std::make_shared<const std::vector<models::BizObj>>();
    updateRelatedStatus(job, executor, Sync());  // no rules: nothing
  }
  executor.Stop();  // waits for the tasks
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(State("backup_rule", "bk-1").is_object());
}

}  // namespace
}  // namespace ordanix::cronctl
