// The profiling endpoint of the running daemon: its routes, and a taken port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

#include "install_tree.h"
#include "support/http_client.h"

namespace ordanix::testing {
namespace {

using namespace std::chrono_literals;

std::string profilingConfig(int port) {
  return "[perfprof]\nenabled = true\nip = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n";
}

// The daemon's JSON log entries whose "msg" starts with `prefix`.
std::vector<nlohmann::json> logEntries(const InstallTree& tree, const std::string& prefix) {
  std::vector<nlohmann::json> found;
  std::istringstream in(ReadFile(tree.LogFile()));
  for (std::string line; std::getline(in, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_discarded() && e.value("msg", "").rfind(prefix, 0) == 0) found.push_back(e);
  }
  return found;
}

bool waitForLog(const InstallTree& tree, const std::string& prefix, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(tree.LogFile()) && !logEntries(tree, prefix).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Profiling, APortTakenIsLoggedAndTheDaemonRunsOn) {
  // Hold the port with a listening socket of our own.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  InstallTree tree;
  tree.WriteConfig(profilingConfig(port));
  Child d({tree.Exe()}, tree.Options());
  ASSERT_TRUE(d.WaitFor("ordanix running on ", 10s, true)) << d.Err();
  ASSERT_TRUE(waitForLog(tree, "PProf HTTP Start Failed.", 5s)) << ReadFile(tree.LogFile());
  close(fd);

  auto failed = logEntries(tree, "PProf HTTP Start Failed.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["msg"], "PProf HTTP Start Failed. listen tcp 127.0.0.1:" + std::to_string(port) +
                                  ": bind: Address already in use ");
  auto starting = logEntries(tree, "Starting pprof HTTP server ");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["msg"], "Starting pprof HTTP server 127.0.0.1:" + std::to_string(port));

  // Still running after the failure; stops as usual.
  std::this_thread::sleep_for(200ms);
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(5s), 0) << d.Err();
}

class RunningProfiler : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    port_ = FreePort();
    tree_.WriteConfig(profilingConfig(port_));
    auto opt = tree_.Options();
    for (auto& [k, v] : env) opt.env[k] = v;
    daemon_ = std::make_unique<Child>(std::vector<std::string>{tree_.Exe(), "status"}, opt);
    ASSERT_TRUE(daemon_->WaitFor("ordanix running on ", 10s, true)) << daemon_->Err();
    ASSERT_TRUE(waitForLog(tree_, "Starting pprof HTTP server", 5s));
    for (int i = 0; i < 250; ++i) {
      if (get("/debug/prof/cmdline")) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the profiling endpoint never answered";
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->Signal(SIGINT);
    EXPECT_EQ(daemon_->Wait(5s), 0) << daemon_->Err();
  }
  Result<HttpReply> get(const std::string& target) { return HttpGet(port_, target); }
  Result<HttpReply> post(const std::string& target, const std::string& body) {
    return HttpPost(port_, target, body, "text/plain");
  }

  InstallTree tree_;
  int port_ = 0;
  std::unique_ptr<Child> daemon_;
};

TEST_F(RunningProfiler, ThreadsSymbolCmdlineAndProfileAnswer) {
  start();
  // The endpoint answers while the run task is still starting the other parts,
  // whose frames may then hide the run task's own: ask again until it shows.
  const std::regex runFrame(R"(#\d+\s+(0x[0-9a-f]+) (ordanix::shell::program::run\(\))\+0x[0-9a-f]+)");
  auto threads = get("/debug/prof/threads");
  for (int i = 0; i < 150 && threads && !std::regex_search(threads->body, runFrame); ++i) {
    std::this_thread::sleep_for(100ms);
    threads = get("/debug/prof/threads");
  }
  ASSERT_TRUE(threads);
  ASSERT_EQ(threads->status, 200);
  // The main thread, run, the error printer and the endpoint's own, at least.
  std::regex header("\nthread (\\d+) \"([^\"]*)\":\n");
  std::set<std::string> names;
  int count = 0;
  for (auto it = std::sregex_iterator(threads->body.begin(), threads->body.end(), header); it != std::sregex_iterator();
       ++it, ++count)
    names.insert((*it)[2]);
  EXPECT_GE(count, 4) << threads->body;
  for (const char* n : {"ordanix", "run", "errprinter", "pprof"}) EXPECT_TRUE(names.count(n)) << n << threads->body;
#if !defined(__SANITIZE_THREAD__)  // the sanitizer holds signals back in some blocking calls
  EXPECT_EQ(threads->body.find("did not answer"), std::string::npos) << threads->body;
#endif

  // An address that the stack walk named, looked up again through the symbol route.
  std::smatch frame;
  ASSERT_TRUE(std::regex_search(threads->body, frame, runFrame)) << threads->body;
  auto sym = post("/debug/prof/symbol", frame[1].str());
  ASSERT_TRUE(sym);
  std::ostringstream canonical;
  canonical << "0x" << std::hex << std::stoull(frame[1].str(), nullptr, 16);
  EXPECT_EQ(sym->body, "num_symbols: 1\n" + canonical.str() + " ordanix::shell::program::run()\n");

  auto cmdline = get("/debug/prof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->body, tree_.Exe() + std::string("\0status", 7));

#if defined(ORDANIX_PROFILER)
  auto profile = get("/debug/prof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200) << profile->body;
  EXPECT_GT(profile->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header_words[2];
  std::memcpy(header_words, profile->body.data(), sizeof(header_words));
  EXPECT_EQ(header_words[0], 0u);
  EXPECT_EQ(header_words[1], 3u);

#endif

  auto index = get("/debug/prof/nothing-here");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("/debug/prof/threads"), std::string::npos);
}

#if defined(ORDANIX_PROFILER)
TEST_F(RunningProfiler, HeapSampleWhenSamplingIsTurnedOnAtStart) {
  // tcmalloc is preloaded, as an operator does it for heap profiles.
  start({{"LD_PRELOAD", ORDANIX_TCMALLOC_PATH}, {"TCMALLOC_SAMPLE_PARAMETER", "524288"}});
  auto heap = get("/debug/prof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 200) << heap->body;
  EXPECT_EQ(heap->body.rfind("heap profile:", 0), 0u) << heap->body.substr(0, 200);
}

TEST_F(RunningProfiler, HeapSaysSamplingIsOffWithoutIt) {
  start();
  auto heap = get("/debug/prof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 503);
  EXPECT_NE(heap->body.find("heap sampling is off"), std::string::npos) << heap->body;
}

#endif

}  // namespace
}  // namespace ordanix::testing
