// The demo script end to end: it comes up on loopback, the daemon answers and runs
// the console's jobs, and Ctrl-C leaves no process, file or listening port behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gzip.h"
#include "support/http_client.h"
#include "support/pg_server.h"
#include "support/process.h"
#include "support/server_process.h"

namespace ordanix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Names the first thing the demo needs and does not find, or returns nothing when all of it is
// there.
std::optional<std::string> MissingServers() {
  if (auto why = testsupport::PgServer::Missing()) return why;
  for (const char* p : {"/usr/bin/redis-server", "/usr/bin/prometheus-pushgateway", "/usr/bin/php",
                        "/usr/bin/setpriv", "/usr/bin/curl", "/usr/bin/openssl"}) {
    if (!testsupport::FindExecutable({p})) return std::string(p) + " not found";
  }
  return std::nullopt;
}

// Returns the first group of the first match, or "" without one. Passed on to atoi, that becomes
// 0, which the checks on the group and the port reject.
std::string Capture(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// Members of a process group, read from /proc (field 5 of stat is the group).
std::vector<int> GroupMembers(int group) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    // A process may end between the listing and this read. The text is then empty, no ')' is found
    // and the entry is passed over.
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one. In "12 (a) b) S 1 7" the rest is "S 1 7", which gives group 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // Zombies have already ended and only wait to be reaped, so they do not count as left behind.
    if (pgrp == group && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// Tests a port by connecting to it on loopback. If no socket can be made, connect fails on the bad
// descriptor and the answer is false.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The body as sent before any gzip content coding; empty when it does not inflate.
std::string Decoded(const HttpReply& reply) {
  if (reply.Header("content-encoding") != "gzip") return reply.body;
  return Gunzip(reply.body).value_or("");
}

// True once the console's recorder holds a run of the "index" job.
bool IndexRan(const std::string& record) {
  std::ifstream f(record);
  for (std::string line; std::getline(f, line);) {
    // The console may be in the middle of writing a line. Parsing without exceptions marks such a
    // piece as discarded, and the next poll reads the file afresh.
    auto run = nlohmann::json::parse(line, nullptr, false);
    if (run.is_discarded() || !run.contains("argv")) continue;
    const auto& argv = run["argv"];
    if (argv.size() >= 4 && argv[0] == "cron" && argv[1] == "index" && argv[2] == "cc_uuid") return true;
  }
  return false;
}

TEST(Demo, ComesUpRunsTheConsoleAndLeavesNothingBehindOnCtrlC) {
  ORDANIX_SKIP_IF_MISSING(MissingServers());
  if (::geteuid() != 0) GTEST_SKIP() << "the demo runs PostgreSQL as nobody: needs root";
  const char* src = std::getenv("ORDANIX_SOURCE_DIR");
  const char* bin = std::getenv("ORDANIX_BINARY_DIR");
  ASSERT_TRUE(src && bin);

  RunOptions opt;
  opt.env = {{"ORDANIX_DEMO_BUILD", bin}, {"ORDANIX_DEMO_SECONDS", "0"}, {"ORDANIX_DEMO_LOG_STDOUT", "false"}};
  // As from a terminal: the script must see INT even when the test's own parent ignores it.
  Child demo({"/usr/bin/env", "--default-signal=INT", "/bin/bash", std::string(src) + "/scripts/demo.sh"}, opt);
  // The output is searched only after this line has appeared, so everything read from it below
  // must be printed before it.
  ASSERT_TRUE(demo.WaitFor("Ctrl-C stops everything", 60s)) << demo.Out() << demo.Err();

  const std::string out = demo.Out();
  const std::string root = Capture(out, "demo directory: (\\S+)");
  const int group = std::atoi(Capture(out, "demo process group: (\\d+)").c_str());
  const int api = std::atoi(Capture(out, "system info +curl -s --compressed http://127\\.0\\.0\\.1:(\\d+)/").c_str());
  std::vector<int> ports;
  std::istringstream list(Capture(out, "demo ports: ([0-9 ]+)"));
  for (int p; list >> p;) ports.push_back(p);
  ASSERT_FALSE(root.empty()) << out;
  // Rejects both 0, which stands for a missing line, and group 1, so that the later check for
  // leftovers looks at the demo's own processes.
  ASSERT_GT(group, 1) << out;
  ASSERT_GT(api, 0) << out;
  ASSERT_EQ(ports.size(), 9u) << out;
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(GroupMembers(group).empty());
  for (int p : ports) EXPECT_TRUE(Listening(p)) << "port " << p << " printed but not listening";

  auto uptime = HttpGet(api, "/v2/uptime");
  ASSERT_TRUE(uptime.has_value()) << uptime.error().Text();
  EXPECT_EQ(uptime->status, 200);
  const std::string body = Decoded(*uptime);
  auto envelope = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << body;
  // The default of -1 makes an envelope without a code fail as well.
  EXPECT_EQ(envelope.value("code", -1), 0) << body;

  // The index job runs at every tenth second of the clock.
  const std::string record = root + "/console/runs.jsonl";
  bool ran = false;
  // The 30 s span at least two of the job's starting times, so one that is just missed does not
  // fail the test.
  for (auto until = std::chrono::steady_clock::now() + 30s; !ran && std::chrono::steady_clock::now() < until;) {
    ran = IndexRan(record);
    if (!ran) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(ran) << "no index run recorded in " << record;

  demo.Signal(SIGINT);
  // 130 is the shell's exit status for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(demo.Wait(40s), 130) << demo.Out() << demo.Err();
  // The group, the directory and the ports were taken from the output while the demo ran, so each
  // can be checked for leftovers now that the script has ended.
  EXPECT_TRUE(GroupMembers(group).empty()) << "processes of the demo's group are left";
  EXPECT_FALSE(fs::exists(root)) << root << " is left";
  for (int p : ports) EXPECT_FALSE(Listening(p)) << "port " << p << " still listens";
}

}  // namespace
}  // namespace ordanix::testing
