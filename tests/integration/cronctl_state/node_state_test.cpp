// detectNodeStatus and updateNodeStatus against the XML-RPC node peers and the
// nodes table on PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>

#include "cronctl/node_state.h"
#include "integration/cronctl_state/state_env.h"
#include "support/rpc_listeners.h"

namespace ordanix::cronctl {
namespace {

using itest::LogCapture;

// Takes the resource by value and moves it into a shared const object, so a test can go on
// changing its own copy without touching a job already built.
JobExecuteInfo NodeJob(const itest::StateEnv& env, models::Res res) {
  JobExecuteInfo job;
  job.CcUUID = "cc-1";
  job.DbDriver = env.Driver();
  job.Res = std::make_shared<const models::Res>(std::move(res));
  return job;
}

// The uuid doubles as the name. The default isSsl of 0 selects plain http whatever protocol is
// configured, which is why most tests pair it with the http peer.
models::Res Node(const std::string& uuid, int port, int64_t isSsl = 0) {
  models::Res r;
  r.ObjUUID = uuid;
  r.ObjName = uuid;
  r.ConfigAddr = "127.0.0.1";
  r.ConfigPort = port;
  r.IsSsl = isSsl;
  return r;
}

// Whole seconds since the epoch, the unit of the "time" field in the written state, so the two can
// be compared directly.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each test starts from the same configuration, rows and peer replies, because SetUp restores all
// three. The environment itself is shared, so a test that alters the table's columns must undo
// that itself.
class NodeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = itest::StateEnv::Get(why);
    if (env == nullptr) {
      // In CI a missing environment is a failure, so these tests cannot drop out unnoticed;
      // elsewhere it is only a skip.
      if (testsupport::InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    config::Publish(env->Settings());
    // n-1 starts with a NULL state so that any write shows, and n-2 carries a marker that a write
    // to the wrong row would overwrite.
    env->Sql("DELETE FROM nodes; INSERT INTO nodes VALUES ('n-1', 'one', NULL), ('n-2', 'two', 'kept')");
    ping = nlohmann::json{{"node.ping", {{"string", R"({"code":7,"message":"hi","Version":"9"})"}}}};
    env->http.Behave(ping);
    env->https.Behave(ping);
  }

  std::string why;
  itest::StateEnv* env = nullptr;
  nlohmann::json ping;
};

TEST_F(NodeStateTest, NotProbedResourcesCountAsOnline) {
  struct Case {
    const char* name;
    int64_t proxy, type, subtype;
  } cases[] = {{"proxy switch", 1, 0, 0}, {"virtualisation platform", 0, 1, 0}, {"subtype", 0, 0, 3}};
  // A probe to this port could only fail, so a true result shows that the resource was not probed
  // at all.
  const int closed = testsupport::ClosedLoopbackPort();
  for (const auto& c : cases) {
    auto res = Node("n-1", closed);
    res.ProxySwitch = c.proxy;
    res.ObjType = c.type;
    res.ObjSubtype = c.subtype;
    EXPECT_TRUE(detectNodeStatus(*env->Rpc(), NodeJob(*env, res))) << c.name;
  }
  // Counting as online writes nothing, so the state is still NULL after all three cases.
  EXPECT_EQ(env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-1'"), "<null>");
}

TEST_F(NodeStateTest, AnsweringNodeIsOnlineWhateverItsReply) {
  LogCapture logs;
  EXPECT_TRUE(detectNodeStatus(*env->Rpc(), NodeJob(*env, Node("n-1", env->http.Port()))));
  ASSERT_EQ(env->http.Calls("node.ping").size(), 1u);
  // From here the peer still answers the call, but with text that does not parse as JSON.
  env->http.Behave({{"node.ping", {{"string", "not json"}}}});
  EXPECT_TRUE(detectNodeStatus(*env->Rpc(), NodeJob(*env, Node("n-1", env->http.Port()))));
  auto lines = logs.WithMsg("[updateState] node verison");
  // One line for each call, in call order: the first carries the code 7 from the ping reply, the
  // second the fallback of -1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["code"], 7);
  EXPECT_EQ(lines[0]["ConfigPort"], env->http.Port());
  EXPECT_EQ(lines[0]["online"], true);
  EXPECT_EQ(lines[1]["code"], -1);  // an unreadable reply still counts as an answer
  EXPECT_EQ(env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-1'"), "<null>");
}

TEST_F(NodeStateTest, ProtocolByIsSsl) {
  // isSsl 0 means http and 1 means https, each tested against the opposite configured protocol to
  // show that it is ignored. With 2 the configured protocol decides, so "http" sent to the https
  // peer in the last case ends offline.
  struct Case {
    int64_t isSsl;
    std::string configured;
    bool https;  // which peer answers
    bool online;
  } cases[] = {
      {0, "https", false, true}, {1, "http", true, true}, {2, "https", true, true}, {2, "http", true, false},
  };
  for (const auto& c : cases) {
    auto cfg = env->Settings();
    cfg.Cron.RpcProtocol = c.configured;
    cfg.Cron.StateSkipOffline = false;
    config::Publish(cfg);
    const auto& peer = c.https ? env->https : env->http;
    EXPECT_EQ(detectNodeStatus(*env->Rpc(), NodeJob(*env, Node("n-1", peer.Port(), c.isSsl))), c.online)
        << c.isSsl << " " << c.configured;
  }
}

TEST_F(NodeStateTest, SilentNodeIsOfflineAndWrittenSoWhenSkipping) {
  // The order matters: the row is not reset between passes, so the pass that expects NULL has to
  // run before the one that writes OFFLINE.
  for (bool skip : {false, true}) {
    auto cfg = env->Settings();
    cfg.Cron.StateSkipOffline = skip;
    config::Publish(cfg);
    LogCapture logs;
    // The clock is read on both sides of the call, so the stored time must fall between the two,
    // ends included. This holds even when the second changes during the probe.
    const int64_t before = Now();
    EXPECT_FALSE(detectNodeStatus(*env->Rpc(), NodeJob(*env, Node("n-1", testsupport::ClosedLoopbackPort()))));
    const int64_t after = Now();
    auto errors = logs.WithMsg("[updateState] Get version error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["online"], false);
    EXPECT_EQ(errors[0]["code"], -1);
    EXPECT_FALSE(errors[0].value("error", "").empty());
    auto state = env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-1'");
    if (!skip) {
      EXPECT_EQ(state, "<null>");
      continue;
    }
    auto parsed = nlohmann::json::parse(state);
    const int64_t t = parsed["time"];
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // Compared as text, not as parsed JSON, so the order of the keys and the exact spacing are
    // checked too. Only the time is taken from the actual value.
    EXPECT_EQ(state, R"({"biz_type":"nodes","node_uuid":"n-1","status":"OFFLINE","detail":null,"maintenance":0,)"
                     R"("version":"","kernel_version":"","time":)" +
                         std::to_string(t) + "}");
    EXPECT_EQ(env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-2'"), "kept");
  }
}

TEST_F(NodeStateTest, HangingNodeEndsOffline) {
  // Unlike a closed port, this one takes the connection and then stays quiet, so the probe can end
  // only through a time limit of its own.
  testsupport::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  EXPECT_FALSE(detectNodeStatus(*env->Rpc(), NodeJob(*env, Node("n-1", silent.Port()))));
  EXPECT_NE(env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-1'").find("\"OFFLINE\""), std::string::npos);
}

TEST_F(NodeStateTest, AnAddressThatIsNoHostIsOfflineAndLogged) {
  // Pasted into the endpoint, the first would POST to "/x?y" on the peer.
  const std::string at = "127.0.0.1:" + std::to_string(env->http.Port());
  // The second address is given with its length of 10: nine characters and a trailing NUL. Without
  // the length the string would stop at the NUL and be the valid address 127.0.0.1.
  for (const std::string& address : {at + "/x?y#z", std::string("127.0.0.1\0", 10)}) {
    SCOPED_TRACE(address);
    LogCapture logs;
    env->http.Behave(ping);
    // Cleared on each pass, otherwise the OFFLINE written for the first address would satisfy the
    // check for the second.
    env->Sql("UPDATE nodes SET state = NULL WHERE node_uuid = 'n-1'");
    auto res = Node("n-1", env->http.Port());
    res.ConfigAddr = address;
    EXPECT_FALSE(detectNodeStatus(*env->Rpc(), NodeJob(*env, res)));
    // The address is refused before anything is sent, although the port given does belong to a
    // listening peer.
    EXPECT_TRUE(env->http.Calls().empty());
    auto errors = logs.WithMsg("[updateState] Get version error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].value("error", "").find("is not a host"), std::string::npos) << errors[0].dump();
    EXPECT_NE(env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-1'").find("\"OFFLINE\""), std::string::npos);
  }
}

TEST_F(NodeStateTest, ANodeOnAnIpv6AddressIsReached) {
  testsupport::PythonPeer peer6(testsupport::SourcePath("tests/fixtures/rpc_peers/xmlrpc_peer.py"), {"--host", "::1"});
  std::string error;
  if (!peer6.Start(error)) {
    // A machine without IPv6 loopback cannot start this peer, which is a skip outside CI.
    if (testsupport::InCI()) FAIL() << error;
    GTEST_SKIP() << "no peer on ::1: " << error;
  }
  peer6.WriteFile("behaviour.json", ping.dump());
  auto res = Node("n-1", peer6.Port());
  res.ConfigAddr = "::1";
  EXPECT_TRUE(detectNodeStatus(*env->Rpc(), NodeJob(*env, res)));
  EXPECT_NE(peer6.ReadFile("calls.jsonl").find("node.ping"), std::string::npos);
  EXPECT_EQ(env->Value("SELECT state FROM nodes WHERE node_uuid = 'n-1'"), "<null>");
}

TEST_F(NodeStateTest, WritesWithoutRowOrDatabaseAreDropped) {
  LogCapture logs;
  // No row has this uuid, so the update matches nothing. That is neither an error nor a reason to
  // insert a row, as the next two checks show.
  updateNodeStatus(NodeJob(*env, Node("n-none", 1)), "OFFLINE");
  EXPECT_EQ(env->Value("SELECT count(*) FROM nodes WHERE state IS NOT NULL AND state <> 'kept'"), "0");
  EXPECT_TRUE(logs.WithMsg("[updateState] update node state failed").empty());

  // A database that refuses the write: logged at debug level, nothing thrown.
  env->Sql("ALTER TABLE nodes RENAME COLUMN state TO state_gone");
  updateNodeStatus(NodeJob(*env, Node("n-1", 1)), "OFFLINE");
  // The column goes back before any assertion, since a failing ASSERT leaves the test at once and
  // the later tests read and write this column.
  env->Sql("ALTER TABLE nodes RENAME COLUMN state_gone TO state");
  auto failed = logs.WithMsg("[updateState] update node state failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["node_uuid"], "n-1");
  EXPECT_EQ(failed[0]["level"], "debug");
}

}  // namespace
}  // namespace ordanix::cronctl
