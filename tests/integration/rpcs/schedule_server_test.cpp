// Schedule-server calls against Python XML-RPC peers: replies as integers, JSON
// texts and structured values, the token refresh and the repeated call after it.
#include <gtest/gtest.h>

#include <regex>

#include "peer_fixture.h"
#include "rpcs/schedule_server.h"

namespace ordanix::rpcs::testing {
namespace {

const std::string kEnvelopeRe =
    R"re(\{"cc_uuid":"cc","rpc_common_params":\{"signature":"","timestamp":\d+,"nonce":"[0-9a-f]{16}"\})re";

class ScheduleServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    UseConfig("http");
    peer_ = PeerFor(GetParam());
  }
  const std::string& proto() const { return GetParam(); }
  ScheduleSvrStateReq StatusReq() const {
    ScheduleSvrStateReq req;
    req.Common = GenCommonReq("cc");
    req.Auth.Token = "tok-1";
    return req;
  }
  Peer* peer_ = nullptr;
};

TEST_P(ScheduleServer, StatusRepliesOfEveryKind) {
  ORDANIX_REQUIRE_PEER(peer_);
  const std::string method = R"({"schedule.sched_status":)";

  peer_->Behave(method + R"({"int":-1011112119}})");
  auto code = ScheduleServerStatus(Rpc(), proto(), "127.0.0.1", peer_->Port(), StatusReq());
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->Code, kTokenExpiredCode);
  EXPECT_TRUE(code->Data.empty());

  peer_->Behave(method + R"({"string":"{\"code\":0,\"name\":\"sched\",\"data\":[{\"status\":true,\"mem_used\":12,\"pid\":\"77\",\"IP\":\"10.0.0.1\"}]}"}})");
  auto text = ScheduleServerStatus(Rpc(), proto(), "127.0.0.1", peer_->Port(), StatusReq());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->Name, "sched");
  ASSERT_EQ(text->Data.size(), 1u);
  EXPECT_TRUE(text->Data[0].Status);
  EXPECT_EQ(text->Data[0].MemUsed, 12);
  EXPECT_EQ(text->Data[0].Pid, "77");
  EXPECT_EQ(text->Data[0].IP, "10.0.0.1");

  peer_->Behave(method + R"({"value":{"Code":3,"Message":"busy","data":[{"etcd_status":"ok"}]}}})");
  auto structured = ScheduleServerStatus(Rpc(), proto(), "127.0.0.1", peer_->Port(), StatusReq());
  ASSERT_TRUE(structured) << structured.error().Text();
  EXPECT_EQ(structured->Code, 3);
  EXPECT_EQ(structured->Message, "busy");
  ASSERT_EQ(structured->Data.size(), 1u);
  EXPECT_EQ(structured->Data[0].EtcdStatus, "ok");

  peer_->Behave(method + R"({"string":"<not json>"}})");
  ::testing::internal::CaptureStdout();
  auto unreadable = ScheduleServerStatus(Rpc(), proto(), "127.0.0.1", peer_->Port(), StatusReq());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(unreadable) << unreadable.error().Text();
  EXPECT_EQ(unreadable->Code, -1);
  EXPECT_TRUE(out.starts_with("err ")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

  const auto calls = peer_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "schedule.sched_status");
  EXPECT_TRUE(std::regex_match(calls[0].params[0],
                               std::regex(kEnvelopeRe + R"re(,"auth":\{"token":"tok-1","user_uuid":""\}\})re")))
      << calls[0].params[0];
  // A fresh transport per call: no connection is reused.
  EXPECT_EQ(peer_->Connections(), 4);
}

TEST_P(ScheduleServer, RuleInfoStructReplyReadsAsJsonText) {
  ORDANIX_REQUIRE_PEER(peer_);
  peer_->Behave(R"({"schedule.backup_rule_info":{"value":{"code":0,"message":"",)"
                R"("rules_info":[{"task_uuid":"t1","wk_uuid":"w1","status":"RUNNING","rc_time":5,)"
                R"("next_plan":{"next_time":99,"sched_name":"daily"},"mount_path":"/mnt"},)"
                R"({"TASK_UUID":"t2","next_plan":null}]}}})");
  RuleInfoReq req;
  req.Common = GenCommonReq("cc");
  req.Rules = {{"t1", "g", {{"w1"}}}};
  req.Auth.Token = "tok";
  auto r = RuleInfo(Rpc(), proto(), "127.0.0.1", peer_->Port(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Code, 0);
  ASSERT_EQ(r->RuleInfo.size(), 2u);
  EXPECT_EQ(r->RuleInfo[0].Status, "RUNNING");
  EXPECT_EQ(r->RuleInfo[0].RcTime, 5);
  ASSERT_TRUE(r->RuleInfo[0].NextPlan);
  EXPECT_EQ(r->RuleInfo[0].NextPlan->SchedName, "daily");
  EXPECT_EQ(r->RuleInfo[1].TaskUuid, "t2");
  EXPECT_FALSE(r->RuleInfo[1].NextPlan);
  const auto calls = peer_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      calls[0].params[0],
      std::regex(kEnvelopeRe +
                 R"re(,"rules":\[\{"task_uuid":"t1","group_uuid":"g","client":\[\{"wk_uuid":"w1"\}\]\}\],"auth":\{"token":"tok","user_uuid":""\}\})re")))
      << calls[0].params[0];

  peer_->Behave(R"({"schedule.backup_rule_info":{"double":1.5}})");
  auto odd = RuleInfo(Rpc(), proto(), "127.0.0.1", peer_->Port(), req);
  ASSERT_TRUE(odd);  // a double is written as JSON and does not read as the reply
  EXPECT_EQ(odd->Code, -1);
  peer_->Behave(R"({"schedule.backup_rule_info":{"raw":"<methodResponse><params><param><value><double>nan</double></value></param></params></methodResponse>"}})");
  EXPECT_FALSE(RuleInfo(Rpc(), proto(), "127.0.0.1", peer_->Port(), req));
}

// Refresh: the public key always over https at the record's address, the token
// request over the caller's protocol; the password goes to the peer and nowhere else.
TEST_P(ScheduleServer, RefreshObtainsANewTokenAndTheRepeatedCallCarriesIt) {
  ORDANIX_REQUIRE_PEER(peer_);
  Peer* keyPeer = HttpsPeer();
  ORDANIX_REQUIRE_PEER(keyPeer);
  if (keyPeer != peer_) peer_->Reset();
  keyPeer->Behave(R"({"rpc.getPublicKey":{"string":"{\"error\":0,\"publicKey\":\"PEM\"}"}})");
  peer_->Behave(R"({"rpc.getPublicKey":{"string":"{\"error\":0,\"publicKey\":\"PEM\"}"},)"
                R"("rpc.node_os_auth":{"string":"{\"code\":0,\"token\":\"tok-2\",\"message\":\"\"}"},)"
                R"("schedule.backup_rule_info":{"seq":[{"string":"{\"code\":-1011112119}"},)"
                R"({"string":"{\"code\":0,\"rules_info\":[{\"task_uuid\":\"t\"}]}"}]}})");
  RuleInfoReq req;
  req.Common = GenCommonReq("cc");
  req.Auth.Token = "tok-1";
  auto first = RuleInfo(Rpc(), proto(), "127.0.0.1", peer_->Port(), req);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Code, kTokenExpiredCode);

  const TokenRefreshParams params{"cc", "127.0.0.1", keyPeer->Port(), "admin", "s3cr3t pw"};
  ::testing::internal::CaptureStdout();
  auto token = RefreshScheduleSvrToken(Rpc(), proto(), "127.0.0.1", peer_->Port(), params);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "tok-2");
  EXPECT_EQ(out, "");

  req.Auth.Token = *token;
  auto second = RuleInfo(Rpc(), proto(), "127.0.0.1", peer_->Port(), req);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Code, 0);
  ASSERT_EQ(second->RuleInfo.size(), 1u);

  std::vector<ReceivedCall> keyCalls;
  for (const auto& c : keyPeer->Calls()) {
    if (c.method == "rpc.getPublicKey") keyCalls.push_back(c);
  }
  ASSERT_EQ(keyCalls.size(), 1u);
  EXPECT_TRUE(std::regex_match(keyCalls[0].params[0], std::regex(kEnvelopeRe + "\\}"))) << keyCalls[0].params[0];
  std::vector<ReceivedCall> calls;
  for (const auto& c : peer_->Calls()) {
    if (c.method != "rpc.getPublicKey") calls.push_back(c);
  }
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].method, "rpc.node_os_auth");
  EXPECT_TRUE(std::regex_match(calls[1].params[0],
                               std::regex(kEnvelopeRe + R"re(,"auth_type":0,"os_user":"admin","os_passwd":"s3cr3t pw"\})re")))
      << calls[1].params[0];
  EXPECT_NE(calls[2].params[0].find(R"("token":"tok-2")"), std::string::npos);
}

TEST_P(ScheduleServer, RefreshFailsOnANonZeroCodeOrAFailedCallWithoutShowingSecrets) {
  ORDANIX_REQUIRE_PEER(peer_);
  Peer* keyPeer = HttpsPeer();
  ORDANIX_REQUIRE_PEER(keyPeer);
  if (keyPeer != peer_) peer_->Reset();
  keyPeer->Behave(R"({"rpc.getPublicKey":{"string":"{}"},)"
                  R"("rpc.node_os_auth":{"string":"{\"code\":5,\"token\":\"\",\"message\":\"bad password\"}"}})");
  peer_->Behave(R"({"rpc.node_os_auth":{"string":"{\"code\":5,\"token\":\"\",\"message\":\"bad password\"}"}})");
  const TokenRefreshParams params{"cc", "127.0.0.1", keyPeer->Port(), "admin", "s3cr3t pw"};
  ::testing::internal::CaptureStdout();
  auto token = RefreshScheduleSvrToken(Rpc(), proto(), "127.0.0.1", peer_->Port(), params);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().Text().find("code 5"), std::string::npos) << token.error().Text();
  EXPECT_EQ(out, "err 5\n");

  keyPeer->Behave(R"({"rpc.getPublicKey":{"fault":[1,"no key"]}})");
  ::testing::internal::CaptureStdout();
  auto noKey = RefreshScheduleSvrToken(Rpc(), proto(), "127.0.0.1", peer_->Port(), params);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(noKey);
  EXPECT_NE(noKey.error().Text().find("Fault(1)"), std::string::npos);

  keyPeer->Behave(R"({"rpc.getPublicKey":{"string":"{}"},"rpc.node_os_auth":{"status":500}})");
  peer_->Behave(R"({"rpc.node_os_auth":{"status":500}})");
  ::testing::internal::CaptureStdout();
  auto failed = RefreshScheduleSvrToken(Rpc(), proto(), "127.0.0.1", peer_->Port(), params);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(out.starts_with("err ")) << out;
  EXPECT_NE(out.find("HTTP status 500"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(failed.error().Text().find("s3cr3t"), std::string::npos);
}

TEST_P(ScheduleServer, PublicKeyAndTokenRepliesThatDoNotRead) {
  ORDANIX_REQUIRE_PEER(peer_);
  peer_->Behave(R"({"*":{"string":"[]"}})");
  auto key = PublicKey(Rpc(), proto(), "127.0.0.1", peer_->Port(), "cc");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Error, -1);
  EXPECT_EQ(key->PublicKey, "");
  TokenReq req;
  req.Common = GenCommonReq("cc");
  auto tok = ObtainToken(Rpc(), proto(), "127.0.0.1", peer_->Port(), req);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->Code, -1);
  EXPECT_EQ(tok->Token, "");
}

INSTANTIATE_TEST_SUITE_P(Protocols, ScheduleServer, ::testing::Values("http", "https"));

}  // namespace
}  // namespace ordanix::rpcs::testing
