// The running daemon's REST API as a browser page or a client elsewhere meets
// it: the control routes refuse the daemon itself, its threads and init; pages
// from other origins get no permission; a kubeconfig sent in a query never
// reaches the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "install_tree.h"
#include "support/gzip.h"
#include "support/http_client.h"

namespace ordanix::testing {
namespace {

using namespace std::chrono_literals;

class RunningDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.WriteConfig();
    std::smatch m;
    const std::string cfg = ReadFile(tree_.Root() + "/etc/vokt.toml");
    ASSERT_TRUE(std::regex_search(cfg, m, std::regex(R"(port = (\d+))")));
    port_ = std::stoi(m[1]);
    daemon_ = std::make_unique<Child>(std::vector<std::string>{tree_.Exe()}, tree_.Options());
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      auto r = Http(port_, HttpCall("GET", "/v2/uptime").Timeout(1s));
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the API did not come up: " << daemon_->Err();
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(10s), 0) << daemon_->Err();
  }
  HttpReply call(const HttpCall& c) {
    auto r = Http(port_, c);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : HttpReply{};
  }
  std::string kill(const std::string& pid) {
    return Gunzip(call(HttpCall("POST", "/v2/process/" + pid).Body(R"({"Operate":"kill"})")).body).value_or("");
  }

  InstallTree tree_;
  int port_ = 0;
  std::unique_ptr<Child> daemon_;
};

TEST_F(RunningDaemon, KillRefusesTheDaemonItsThreadsAndInit) {
  const std::string pid = std::to_string(daemon_->Pid());
  std::string thread;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/task"))
    if (e.path().filename() != pid) thread = e.path().filename();
  ASSERT_FALSE(thread.empty()) << "the daemon runs no thread of its own";

  const struct {
    std::string pid, reason;
  } cases[] = {
      {pid, "refusing to signal process " + pid + ": it is this daemon"},
      {"+" + pid, "refusing to signal process " + pid + ": it is this daemon"},
      {thread, "refusing to signal process " + thread + ": it is a thread of this daemon"},
      {"1", "refusing to signal process 1: it is the init process"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kill(c.pid), "{\n \"id\": \"\",\n \"error\": \"" + c.reason + "\",\n \"code\": 1033330401,\n \"message\": \"\"\n}\n")
        << c.pid;
  }
  EXPECT_EQ(daemon_->Wait(200ms), -1) << "the daemon ended";
  EXPECT_EQ(call(HttpCall("GET", "/v2/uptime")).status, 200);
}

TEST_F(RunningDaemon, OtherOriginsGetNoPermissionAndKubeconfigsStayOutOfTheLog) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  const std::string own = "http://" + std::string(name) + ":58086";
  auto preflight = [&](const std::string& origin) {
    return call(HttpCall("OPTIONS", "/v2/process/4711")
                    .Header("Origin", origin)
                    .Header("Access-Control-Request-Method", "POST")
                    .Header("Access-Control-Request-Headers", "content-type"));
  };
  auto granted = preflight(own);
  EXPECT_EQ(granted.Header("access-control-allow-origin"), own);
  EXPECT_EQ(granted.Header("access-control-allow-methods"), "GET,POST");
  auto refused = preflight("http://evil.example");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.Header("access-control-allow-origin"), "");
  EXPECT_EQ(refused.Header("access-control-allow-methods"), "");
  EXPECT_EQ(refused.Header("access-control-allow-headers"), "");

  // A POST without Origin (the console's own calls, curl) works as before.
  const std::string ok = "{\n \"id\": \"\",\n \"code\": 0,\n \"message\": \"成功\"\n}\n";
  EXPECT_EQ(Gunzip(call(HttpCall("POST", "/refresh/tenant").Header("Content-Type", "application/json")).body)
                .value_or(""),
            ok);
  EXPECT_EQ(call(HttpCall("POST", "/refresh/tenant").Header("Origin", "http://evil.example")).status, 403);

  // "current-context: gone" with a token beside it, base64.
  const std::string secret = "Y3VycmVudC1jb250ZXh0OiBnb25lCnRva2VuOiBzM2NyZXQtdjRsdWUK";
  auto r = call(HttpCall("GET", "/v2/k8s/node?cls_config=" + secret));
  const std::string body = Gunzip(r.body).value_or("");
  EXPECT_NE(body.find("\"code\": 1033330302"), std::string::npos) << body;
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(10s), 0) << daemon_->Err();
  daemon_.reset();
  std::string logs;
  for (const auto& e : std::filesystem::directory_iterator(tree_.Root() + "/logs"))
    if (e.is_regular_file()) logs += ReadFile(e.path());
  EXPECT_NE(logs.find(R"("url":"/v2/k8s/node?cls_config=******")"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(secret.substr(0, 24)), std::string::npos) << logs;
}

}  // namespace
}  // namespace ordanix::testing
