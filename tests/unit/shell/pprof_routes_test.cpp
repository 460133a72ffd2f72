// The profiling routes, served in this process on a free loopback port.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ordanix/pprof.h"
#include "support/process.h"

extern "C" __attribute__((noinline)) int ordanix_test_symbol_target(int x) { return x * 3 + 1; }

namespace {
std::mutex g_lockMu;
std::condition_variable g_lockCv;
bool g_lockRelease = false;
}  // namespace

// Parks on a condition variable: a futex wait the mutex route must show.
extern "C" __attribute__((noinline)) void ordanix_test_futex_waiter() {
  std::unique_lock lock(g_lockMu);
  g_lockCv.wait(lock, [] { return g_lockRelease; });
  asm volatile("" ::: "memory");
}

namespace ordanix::shell {
namespace {

using namespace std::chrono_literals;

class ProfilingRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = testing::FreePort();
    server_ = new httplib::Server();
    RegisterProfilingRoutes(*server_);
    thread_ = new std::thread([] { status_ = ServeProfiling(*server_, "127.0.0.1", port_); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  static void TearDownTestSuite() {
#if defined(__SANITIZE_THREAD__)
    // The library's stop() closes the socket under its accepting thread, which
    // the sanitizer reports; leave the server to the end of the process.
    thread_->detach();
#else
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
#endif
  }
  void SetUp() override { ASSERT_TRUE(server_->is_running()) << (status_ ? "" : status_.error().Text()); }

  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30, 0);
    return cli.Get(path);
  }

  static inline int port_ = 0;
  static inline httplib::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline Status status_;
};

TEST_F(ProfilingRoutes, IndexForThePrefixAndEveryUnknownPathBelowIt) {
  for (const char* path : {"/debug/prof/", "/debug/prof/goroutine", "/debug/prof/a/b?c=d"}) {
    auto res = Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    for (const char* route : {"allocs", "cmdline", "heap", "mutex", "profile", "symbol", "threads", "trace"})
      EXPECT_NE(res->body.find(fmt::format("href=\"/debug/prof/{}\"", route)), std::string::npos) << path << route;
  }
  auto bare = Get("/debug/prof");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->get_header_value("Location"), "/debug/prof/");

  auto outside = Get("/debug/other");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
}

TEST_F(ProfilingRoutes, CmdlineIsTheArgumentsSeparatedByNul) {
  auto res = Get("/debug/prof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  expected.pop_back();
  EXPECT_EQ(res->body, expected);
}

TEST_F(ProfilingRoutes, SymbolLookUpInPprofsProtocol) {
  auto pc = reinterpret_cast<std::uintptr_t>(&ordanix_test_symbol_target);
  auto count = Get("/debug/prof/symbol");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, "num_symbols: 1\n");

  httplib::Client cli("127.0.0.1", port_);
  auto posted = cli.Post("/debug/prof/symbol", fmt::format("{:#x}+0x0+junk+{:#x}", pc, pc + 2), "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, fmt::format("num_symbols: 1\n{0:#x} ordanix_test_symbol_target\n{1:#x} "
                                      "ordanix_test_symbol_target\n",
                                      pc, pc + 2));

  auto queried = Get(fmt::format("/debug/prof/symbol?{:#x}", pc));
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->body, fmt::format("num_symbols: 1\n{:#x} ordanix_test_symbol_target\n", pc));
}

TEST_F(ProfilingRoutes, ThreadsAndMutexShowParkedThreads) {
  g_lockRelease = false;
  std::thread waiter(ordanix_test_futex_waiter);
  std::this_thread::sleep_for(100ms);

  auto threads = Get("/debug/prof/threads");
  auto mutex = Get("/debug/prof/mutex");
  {
    std::lock_guard lock(g_lockMu);
    g_lockRelease = true;
  }
  g_lockCv.notify_all();
  waiter.join();

  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->status, 200);
  EXPECT_EQ(threads->body.rfind("threads: ", 0), 0u) << threads->body;
  EXPECT_NE(threads->body.find("ordanix_test_futex_waiter"), std::string::npos) << threads->body;
#if !defined(__SANITIZE_THREAD__)  // the sanitizer holds signals back in some blocking calls
  EXPECT_EQ(threads->body.find("did not answer"), std::string::npos) << threads->body;
#endif

  ASSERT_TRUE(mutex);
  EXPECT_EQ(mutex->status, 200);
  EXPECT_EQ(mutex->body.rfind("futex waits: ", 0), 0u) << mutex->body;
  EXPECT_NE(mutex->body.find("\nfutex 0x"), std::string::npos) << mutex->body;
  EXPECT_NE(mutex->body.find("ordanix_test_futex_waiter"), std::string::npos) << mutex->body;
}

TEST_F(ProfilingRoutes, TraceListsEveryThreadOverTheDuration) {
  auto begin = std::chrono::steady_clock::now();
  auto res = Get("/debug/prof/trace?seconds=1");
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_GE(took, 1s);
  EXPECT_EQ(res->body.rfind("# scheduling trace", 0), 0u);
  // The first sample names every thread, the test's main thread among them.
  EXPECT_NE(res->body.find(fmt::format("\n0 {} ", getpid())), std::string::npos) << res->body;

  auto tooLong = Get("/debug/prof/trace?seconds=120");
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->status, 400);
}

#if defined(ORDANIX_PROFILER)
TEST_F(ProfilingRoutes, CpuProfileOfOneSecond) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile unsigned long x = 0;
    while (!stop) x = x + ordanix_test_symbol_target(static_cast<int>(x));
  });
  std::optional<httplib::Result> second;
  std::thread other([&] {
    std::this_thread::sleep_for(300ms);
    second = Get("/debug/prof/profile?seconds=1");
  });
  auto res = Get("/debug/prof/profile?seconds=1");
  other.join();
  stop = true;
  busy.join();

  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // gperftools' format: header words 0, 3 (header size), 0, period, 0, then samples.
  ASSERT_GT(res->body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t header[5];
  std::memcpy(header, res->body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_GT(header[3], 0u);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->status, 500) << "two CPU profiles at once";

  auto tooLong = Get("/debug/prof/profile?seconds=120");
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->status, 400);
  EXPECT_EQ(tooLong->body, "profile duration exceeds server's WriteTimeout\n");
}

TEST_F(ProfilingRoutes, HeapAnswersWhetherSamplingIsOn) {
  auto res = Get("/debug/prof/heap");
  ASSERT_TRUE(res);
  const char* param = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  if (param && std::atoll(param) > 0) {
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.rfind("heap profile:", 0), 0u) << res->body.substr(0, 200);
  } else {
    EXPECT_EQ(res->status, 503);
    EXPECT_NE(res->body.find("heap sampling is off"), std::string::npos);
    EXPECT_NE(res->body.find("TCMALLOC_SAMPLE_PARAMETER"), std::string::npos);
  }
}

TEST_F(ProfilingRoutes, AllocsIsTheHeapGrowthRecord) {
  auto res = Get("/debug/prof/allocs");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.rfind("heap profile:", 0), 0u) << res->body.substr(0, 200);
}
#endif

TEST(ProfilingListen, APortInUseIsReportedWithTheReason) {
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

  httplib::Server second;
  auto st = ServeProfiling(second, "127.0.0.1", port);
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port));

  httplib::Server third;
  auto bad = ServeProfiling(third, "127.0.0.1", 70000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "listen tcp 127.0.0.1:70000: address 70000: invalid port");
}

}  // namespace
}  // namespace ordanix::shell
