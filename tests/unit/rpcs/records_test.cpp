// JSON texts of the wire records: members, their order, flattening of the
// envelope, nulls; reading replies case-insensitively; masking for logs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "base/json.h"
#include "rpcs/helper.h"
#include "rpcs/rpc_client.h"
#include "rpcs/schedule_server.h"

namespace ordanix::rpcs {
namespace {

const std::regex kEnvelope(R"re(\{"cc_uuid":"([^"]*)","rpc_common_params":\{"signature":"","timestamp":(\d+),"nonce":"[0-9a-f]{16}"\})re");

TEST(Envelope, CarriesIdentifierTimestampAndNonce) {
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string text = genCommonReqStr("");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"re(\{"cc_uuid":"","rpc_common_params":\{"signature":"","timestamp":(\d+),"nonce":"[0-9a-f]{16}"\}\})re")))
      << text;
  const int64_t ts = std::stoll(m[1]);
  EXPECT_GE(ts, before.count());
  EXPECT_LE(ts, before.count() + 2);
  EXPECT_NE(genCommonReqStr("cc-1").find(R"("cc_uuid":"cc-1")"), std::string::npos);
  EXPECT_NE(GenCommonReq("x").RpcCommonParams->Nonce, GenCommonReq("x").RpcCommonParams->Nonce);
}

// The envelope text is written by hand for speed: it must stay what the record
// writer gives, escapes included.
TEST(Envelope, TextIsWhatTheRecordWriterGives) {
  for (std::string_view id : {std::string_view(""), std::string_view("cc-1"), std::string_view("q\"b\\s/"),
                              std::string_view("\x01\n\t\x7f"), std::string_view("caf\xc3\xa9 \xe2\x80\xa8"),
                              std::string_view("bad\xff\xc3")}) {
    const std::string text = genCommonReqStr(id);
    auto read = json::Read<CommonReq>(text);
    ASSERT_TRUE(read) << text;
    ASSERT_TRUE(read->RpcCommonParams) << text;
    const CommonReq same{std::string(id), read->RpcCommonParams};
    EXPECT_EQ(json::Write(same), text);
  }
}

// Nonces come from OS random bytes read ahead: none may repeat, across refills
// of what was read ahead nor in a forked child, which must not reuse its parent's.
TEST(Envelope, NoncesDoNotRepeatAcrossRefillsOrInAForkedChild) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string nonce = GenCommonReq("").RpcCommonParams->Nonce;
    ASSERT_TRUE(seen.insert(nonce).second) << "repeated nonce " << nonce << " at call " << i;
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string nonce = GenCommonReq("").RpcCommonParams->Nonce;
    const bool sent = write(fds[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  std::string fromChild(16, '\0');
  const ssize_t got = read(fds[0], fromChild.data(), fromChild.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 16);
  const std::string mine = GenCommonReq("").RpcCommonParams->Nonce;
  EXPECT_NE(fromChild, mine);
  EXPECT_FALSE(seen.contains(fromChild));
}

TEST(Records, ScheduleServerRequestsStartWithTheEnvelope) {
  ScheduleSvrStateReq st;
  st.Common = GenCommonReq("cc");
  st.Auth = {"tok", ""};
  const std::string a = json::Write(st);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a, m, kEnvelope)) << a;
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(a.substr(static_cast<size_t>(m.length(0))), R"(,"auth":{"token":"tok","user_uuid":""}})");

  RuleInfoReq ri;
  ri.Common = GenCommonReq("cc");
  ri.Auth.Token = "t";
  const std::string none = json::Write(ri);
  ASSERT_TRUE(std::regex_search(none, m, kEnvelope));
  EXPECT_EQ(none.substr(static_cast<size_t>(m.length(0))), R"(,"rules":null,"auth":{"token":"t","user_uuid":""}})");
  ri.Rules = {{"t1", "g1", {{"w1"}, {"w2"}}}, {"t2", "", {}}};
  const std::string some = json::Write(ri);
  EXPECT_EQ(some.substr(static_cast<size_t>(m.length(0))),
            R"(,"rules":[{"task_uuid":"t1","group_uuid":"g1","client":[{"wk_uuid":"w1"},{"wk_uuid":"w2"}]},)"
            R"({"task_uuid":"t2","group_uuid":"","client":null}],"auth":{"token":"t","user_uuid":""}})");

  TokenReq tr;
  tr.Common = GenCommonReq("cc");
  tr.OsUser = "root";
  tr.OsPasswd = "p\"w";
  const std::string t = json::Write(tr);
  ASSERT_TRUE(std::regex_search(t, m, kEnvelope));
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(t.substr(static_cast<size_t>(m.length(0))), R"(,"auth_type":0,"os_user":"root","os_passwd":"p\"w"})");
}

TEST(Records, ProxyRequestsAndStoredRuleState) {
  EXPECT_EQ(json::Write(ActiveNodeStateReq{"cc", {"n2", "n1"}}), R"({"cc_uuid":"cc","node_uuids":["n2","n1"]})");
  EXPECT_EQ(json::Write(DbStateReq{"cc", {"d"}}), R"({"cc_uuid":"cc","db_uuids":["d"]})");
  EXPECT_EQ(json::Write(RuleStateReq{"", {}}), R"({"cc_uuid":"","rule_uuids":null})");

  RuleState s{"biz", 5, "task", std::nullopt, "/m", "RUNNING", "wk", 1700000000};
  EXPECT_EQ(json::Write(s), R"({"biz_type":"biz","rc_time":5,"task_uuid":"task","next_plan":null,"mount_path":"/m",)"
                            R"("status":"RUNNING","wk_uuid":"wk","time":1700000000})");
  s.NextPlan = NextPlanResp{9, "daily"};
  std::map<std::string, RuleState> indexed{{"b", s}, {"a", s}};
  const std::string text = json::Write(indexed);
  EXPECT_EQ(text.find(R"({"a":{"biz_type")"), 0u) << text;
  EXPECT_NE(text.find(R"("next_plan":{"next_time":9,"sched_name":"daily"})"), std::string::npos);
}

TEST(Records, RepliesReadWithoutRegardToCase) {
  auto ping = json::Read<PingRes>(R"({"CODE":0,"Message":"ok","version":"7.1"})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Version, "7.1");
  EXPECT_EQ(ping->Message, "ok");

  auto nodes = json::Read<ActiveNodeStateResp>(R"({"result":0})");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->Result, 0);
  EXPECT_TRUE(nodes->Nodes.is_null());

  auto rules = json::Read<RuleStateResp>(
      R"({"Code":0,"RULES_INFO":[{"Task_UUID":"t","wk_uuid":"w","status":"DONE","next_plan":{"NEXT_TIME":3}},null]})");
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_EQ(rules->RuleInfo.size(), 2u);
  EXPECT_EQ(rules->RuleInfo[0].TaskUuid, "t");
  ASSERT_TRUE(rules->RuleInfo[0].NextPlan);
  EXPECT_EQ(rules->RuleInfo[0].NextPlan->NextTime, 3);
  EXPECT_EQ(rules->RuleInfo[1].TaskUuid, "");

  auto node = json::FromAny<NodeStatus>(json::Any::parse(R"({"State":"online","VER":"1","processes":{"a":"ok"}})"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Version, "1");
  EXPECT_EQ(node->Processes.at("a"), "ok");

  EXPECT_FALSE(json::Read<ScheduleSvrStateResp>(R"({"data":[{"pid":123}]})"));  // pid is a text
  EXPECT_FALSE(json::Read<RuleStatus>(R"({"progress":"50"})"));
}

TEST(Records, MaskedForLogs) {
  RuleInfoReq ri;
  ri.Common = GenCommonReq("cc");
  ri.Auth.Token = "secret-token";
  EXPECT_EQ(MaskedJson(ri).find("secret-token"), std::string::npos);
  EXPECT_NE(MaskedJson(ri).find(R"("token":"******")"), std::string::npos);
  ScheduleSvrStateReq st;
  st.Auth.Token = "secret-token";
  EXPECT_EQ(MaskedJson(st).find("secret-token"), std::string::npos);
  TokenReq tr;
  tr.OsPasswd = "hunter2";
  EXPECT_EQ(MaskedJson(tr).find("hunter2"), std::string::npos);
  EXPECT_EQ(ri.Auth.Token, "secret-token");  // the request itself is untouched
}

}  // namespace
}  // namespace ordanix::rpcs
