// The profiling routes, served in this process on a free loopback port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ordanix/pprof.h"
#include "runtime/limits.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/runtime_counts.h"

// Exercises the profiling server with real HTTP requests over loopback. Most tests share one
// server, started once for the suite on a port the system picks; the last two build their own,
// because they stop a server or make its start fail. Two unmangled functions that are never
// inlined give the symbol, thread and mutex routes known names to report. Raw sockets that send
// little or nothing stand in for slow clients, and entries counted under /proc/self show which
// descriptors and threads are still held.
extern "C" __attribute__((noinline)) int ordanix_test_symbol_target(int x) { return x * 3 + 1; }

namespace {
std::mutex g_lockMu;
std::condition_variable g_lockCv;
// Guarded by g_lockMu. The test clears it before starting the waiter and sets it to let the waiter
// go.
bool g_lockRelease = false;
}  // namespace

// Parks on a condition variable: a futex wait the mutex route must show.
extern "C" __attribute__((noinline)) void ordanix_test_futex_waiter() {
  std::unique_lock lock(g_lockMu);
  // The predicate is checked before sleeping and after every wake-up, so neither an early release
  // nor a spurious wake-up breaks the wait.
  g_lockCv.wait(lock, [] { return g_lockRelease; });
  asm volatile("" ::: "memory");
}

namespace ordanix::shell {
namespace {

using namespace std::chrono_literals;

// The server lives in static members because the suite set-up runs once, while gtest builds a new
// fixture object for each test.
class ProfilingRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PprofServer("127.0.0.1", 0);
    status_ = server_->Start();
    // The server was asked for port 0, so the real number must be read after Start.
    port_ = server_->Port();
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  // A failed start is kept in status_ and reported here, so each test stops with the reason
  // instead of a connection error.
  void SetUp() override { ASSERT_TRUE(status_) << status_.error().Text(); }

  Result<testing::HttpReply> Get(const std::string& path) { return testing::HttpGet(port_, path); }

  static inline int port_ = 0;
  static inline PprofServer* server_ = nullptr;
  static inline Status status_;
};

TEST_F(ProfilingRoutes, IndexForThePrefixAndEveryUnknownPathBelowIt) {
  // The last path shows that neither a deeper level nor a query string keeps the index from being
  // served.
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
  EXPECT_EQ(bare->Header("location"), "/debug/prof/");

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
  // The kernel ends every argument with a NUL, the last one too. The route puts NULs only between
  // arguments, so the final one is dropped before comparing.
  expected.pop_back();
  EXPECT_EQ(res->body, expected);
}

TEST_F(ProfilingRoutes, SymbolLookUpInPprofsProtocol) {
  auto pc = reinterpret_cast<std::uintptr_t>(&ordanix_test_symbol_target);
  auto count = Get("/debug/prof/symbol");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, "num_symbols: 1\n");

  // Addresses are joined by plus signs. With pc at 0x401000 the body is
  // 0x401000+0x0+junk+0x401002: the zero and the word give no line, and the other two are echoed
  // as sent with the same name, since pc + 2 still lies inside the function.
  auto posted = testing::HttpPost(port_, "/debug/prof/symbol", fmt::format("{:#x}+0x0+junk+{:#x}", pc, pc + 2),
                                  "text/plain");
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
  // Gives the new thread time to reach its wait, so that both routes find it parked.
  std::this_thread::sleep_for(100ms);

  // Both replies are fetched while the thread is parked but checked after the join. A failed
  // ASSERT returns at once, and destroying a joinable thread would end the whole process.
  auto threads = Get("/debug/prof/threads");
  auto mutex = Get("/debug/prof/mutex");
  {
    // Setting the flag under the mutex keeps the change from falling between the waiter's check
    // and its sleep, where the notification would be lost.
    std::lock_guard lock(g_lockMu);
    g_lockRelease = true;
  }
  g_lockCv.notify_all();
  waiter.join();

  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->status, 200);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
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

// ?seconds=: missing, 0 or less, or not a number keeps the default; 120 or more,
// also past the range of long, is refused with the allowed range.
TEST_F(ProfilingRoutes, SecondsParameterKeepsTheDefaultOrIsRefused) {
  const char* kept[] = {"", "?seconds=0", "?seconds=-3", "?seconds=abc", "?seconds=-99999999999999999999"};
  // The calls run side by side, so five traces of one second take about one second together.
  std::vector<std::thread> calls;
  // The vector has its full size before the threads start and each thread writes its own element,
  // so no lock is needed.
  std::vector<std::optional<Result<testing::HttpReply>>> replies(std::size(kept));
  for (std::size_t i = 0; i < std::size(kept); ++i)
    calls.emplace_back([&, i] { replies[i] = Get(std::string("/debug/prof/trace") + kept[i]); });
  for (auto& c : calls) c.join();
  for (std::size_t i = 0; i < std::size(kept); ++i) {
    // The first test is for a stored reply, the second for a request that succeeded.
    ASSERT_TRUE(replies[i] && *replies[i]) << kept[i];
    EXPECT_EQ((*replies[i])->status, 200) << kept[i];
    EXPECT_NE((*replies[i])->body.find(": 1 s, sampled"), std::string::npos) << kept[i] << (*replies[i])->body;
  }
  // The 20-digit value does not fit a 64-bit integer, yet it must be refused like 120 rather than
  // fall back to the default.
  for (const char* refused : {"120", "+120", "99999999", "99999999999999999999", "1000000"}) {
    for (const char* route : {"trace", "profile"}) {
      auto res = Get(fmt::format("/debug/prof/{}?seconds={}", route, refused));
      ASSERT_TRUE(res) << route << refused;
#if !defined(ORDANIX_PROFILER)
      if (std::string(route) == "profile") continue;  // 501 without the profiler
#endif
      EXPECT_EQ(res->status, 400) << route << " " << refused;
      EXPECT_EQ(res->body, "profile duration exceeds server's WriteTimeout\n") << route << " " << refused;
    }
  }
}

// ---- hostile clients: each of these locked the endpoint out or held its descriptors ----

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    // A failed attempt leaves no descriptor open; on success the caller owns the returned one.
    close(fd);
    return -1;
  }
  return fd;
}

// Owns the client sockets and closes them on every way out of a test, including the early return
// of a failed ASSERT.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) close(fd);
  }
};

// Reading the directory opens a descriptor that is counted too. It is in every count, so it
// cancels out when two counts are compared.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ProfilingRoutes, TricklingClientsLockNobodyOut) {
  Fds tricklers;
  for (int i = 0; i < 20; ++i) {
    int fd = dialLoopback(port_);
    ASSERT_GE(fd, 0);
    tricklers.fds.push_back(fd);
    ASSERT_GT(send(fd, "GET /debug/prof/cmdline HTTP/1.1\r\n", 35, MSG_NOSIGNAL), 0);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int line = 0; line < 10 && !done; ++line) {
      for (int fd : tricklers.fds) (void)send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      // One second is slept in ten slices, so the thread sees done within about 100 ms and the
      // join stays short.
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto res = testing::Http(port_, testing::HttpCall("GET", "/debug/prof/cmdline").Timeout(5s));
    // This has to be an EXPECT: an ASSERT would return while the trickle thread is still joinable.
    EXPECT_TRUE(res && res->status == 200) << (res ? "" : res.error().Text());
  }
  done = true;
  trickle.join();
}

TEST_F(ProfilingRoutes, SilentConnectionsDelayNoAnswer) {
  Fds silent;
  // 200 is more than the 128 connections the server keeps, so the request must be answered even
  // with that bound exceeded.
  for (int i = 0; i < 200; ++i) {
    int fd = dialLoopback(port_);
    ASSERT_GE(fd, 0) << i;
    silent.fds.push_back(fd);
  }
  auto res = testing::Http(port_, testing::HttpCall("GET", "/debug/prof/cmdline").Timeout(5s));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
}

TEST_F(ProfilingRoutes, ThousandsOfIdleConnectionsHoldFewDescriptors) {
  // Both ends of each connection live in this process, so the descriptor limit has to cover the
  // client's 3,000 and the server's share.
  ASSERT_TRUE(RaiseDescriptorLimit());
  std::size_t before = openDescriptors();
  Fds idle;
  for (int i = 0; i < 3000; ++i) {
    int fd = dialLoopback(port_);
    ASSERT_GE(fd, 0) << i;
    idle.fds.push_back(fd);
  }
  auto res = testing::Http(port_, testing::HttpCall("GET", "/debug/prof/cmdline").Timeout(5s));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  // The client's 3,000 here, and on the server's side no more than its bound (128) and a few in flight.
  std::size_t held = 0;
  // The server drops surplus connections in its own time, so the count is polled for up to 200
  // times 20 ms, or 4 s. The limit is 3000 + 128 + 10 = 3138; a server that kept them all would
  // bring it near 6000.
  for (int i = 0; i < 200; ++i) {
    held = openDescriptors() - before;
    if (held <= 3000 + 128 + 10) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(held, 3000u + 128u + 10u);
}

#if defined(ORDANIX_PROFILER)
TEST_F(ProfilingRoutes, CpuProfileOfOneSecond) {
  std::atomic<bool> stop{false};
  // Keeps a processor busy so that the profile has samples to record.
  std::thread busy([&] {
    volatile unsigned long x = 0;
    while (!stop) x = x + ordanix_test_symbol_target(static_cast<int>(x));
  });
  std::optional<Result<testing::HttpReply>> second;
  std::thread other([&] {
    // Starts the second request 300 ms into the first one's second, so the two overlap and the
    // later one is turned away.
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
  // Copied out because the body's bytes need not be aligned for word access.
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
  // The expected answer follows the environment the test runs in. Text that is not a number reads
  // as 0 and counts as off.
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

std::size_t liveThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(PprofServerPart, StopEndsARunningTraceAndLeavesNothingBehind) {
  // A thread started and ended first: a sanitizer starts its own helper thread
  // with the first thread of the process, and it must not count as left behind.
  std::size_t threads = static_cast<std::size_t>(ordanix::testing::ThreadBaseline());
  std::size_t fds = openDescriptors();
  {
    PprofServer server("127.0.0.1", 0);
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.Start()) << "a second Start is harmless";
    // Kept in a variable because Port() returns 0 after Stop, and the old number is needed to show
    // that nothing listens there.
    int port = server.Port();
    ASSERT_GT(port, 0);
    std::optional<Result<testing::HttpReply>> trace;
    // The client's 90 s limit is longer than the 60 s trace, so a reply within 30 s of Stop cannot
    // come from a client time-out.
    std::thread call([&] { trace = testing::Http(port, testing::HttpCall("GET", "/debug/prof/trace?seconds=60").Timeout(90s)); });
    std::this_thread::sleep_for(300ms);
    auto begin = std::chrono::steady_clock::now();
    server.Stop();
    call.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s) << "the trace ran on after Stop";
    EXPECT_EQ(server.Port(), 0);
    EXPECT_FALSE(testing::HttpGet(port, "/debug/prof/cmdline")) << "still listening";
  }
  // Starting one above the baseline makes the loop count at least once.
  std::size_t after = threads + 1;
  // A thread may stay listed briefly while it exits, so the count gets up to 200 times 10 ms, or 2
  // s, to settle.
  for (int i = 0; i < 200 && after > threads; ++i) {
    after = liveThreads();
    if (after > threads) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(after, threads);
  EXPECT_EQ(openDescriptors(), fds);
}

TEST(ProfilingListen, APortInUseIsReportedWithTheReason) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays 0, so the system picks a free one and getsockname reads it back below.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  PprofServer second("127.0.0.1", port);
  auto st = second.Start();
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port));

  // Port numbers end at 65535. Cut to 16 bits, 70000 would become 4464, so it must be refused
  // before any bind.
  PprofServer third("127.0.0.1", 70000);
  auto bad = third.Start();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "listen tcp 127.0.0.1:70000: address 70000: invalid port");
}

}  // namespace
}  // namespace ordanix::shell
