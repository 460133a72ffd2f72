// The thread-stack walker against threads parked in functions of this test.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ordanix/stacks.h"

namespace {

std::mutex g_parkMu;
std::condition_variable g_parkCv;
bool g_release = false;
std::atomic<int> g_parked{0};

}  // namespace

// Exported (the test is linked with -rdynamic), so the walker can name it.
extern "C" __attribute__((noinline)) void ordanix_test_parked_thread(std::atomic<pid_t>* tid) {
  *tid = static_cast<pid_t>(syscall(SYS_gettid));
  std::unique_lock lock(g_parkMu);
  ++g_parked;
  g_parkCv.wait(lock, [] { return g_release; });
  asm volatile("" ::: "memory");  // keeps the frame from being a tail call
}

namespace ordanix::shell {
namespace {

class ParkedThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    g_release = false;
    g_parked = 0;
    tids_ = std::vector<std::atomic<pid_t>>(3);
    for (auto& t : tids_) threads_.emplace_back([&t] { ordanix_test_parked_thread(&t); });
    while (g_parked < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    {
      std::lock_guard lock(g_parkMu);
      g_release = true;
    }
    g_parkCv.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::vector<std::atomic<pid_t>> tids_;
  std::vector<std::thread> threads_;
};

TEST_F(ParkedThreads, EveryThreadAnswersWithItsOwnStack) {
  auto stacks = CollectThreadStacks();
  ASSERT_TRUE(stacks) << stacks.error().Text();
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  int parkedSeen = 0;
  bool selfSeen = false;
  for (const auto& st : *stacks) {
    if (!st.answered) {
      // Only a thread that keeps the signal out may stay silent (a sanitizer's own, say).
      EXPECT_EQ(st.missing, "the thread blocks the walker's signal") << "thread " << st.tid;
      continue;
    }
    EXPECT_FALSE(st.pcs.empty()) << "thread " << st.tid;
    std::string text = FormatStack(st);
    bool isParked = std::any_of(tids_.begin(), tids_.end(), [&](auto& t) { return t.load() == st.tid; });
    if (isParked) {
      ++parkedSeen;
      EXPECT_NE(text.find("ordanix_test_parked_thread"), std::string::npos) << text;
      // The handler's own frames are dropped: the innermost frame is the futex
      // wait inside the C library, not the walker in this program.
      Dl_info info{};
      ASSERT_NE(dladdr(reinterpret_cast<void*>(st.pcs[0]), &info), 0);
      EXPECT_NE(std::string(info.dli_fname).find("libc"), std::string::npos) << info.dli_fname << "\n" << text;
    }
    if (st.tid == self) selfSeen = true;
  }
  EXPECT_EQ(parkedSeen, 3) << "each parked thread answered with its stack";
  EXPECT_TRUE(selfSeen);
}

TEST_F(ParkedThreads, AThreadThatBlocksTheSignalIsReportedWithoutAStack) {
  std::atomic<pid_t> deafTid{0};
  std::atomic<bool> done{false};
  std::thread deaf([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, StackSignal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    deafTid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (deafTid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto stacks = CollectThreadStacks({deafTid.load(), tids_[0].load()}, std::chrono::milliseconds(100));
  done = true;
  deaf.join();  // the pending signal dies with the thread
  ASSERT_TRUE(stacks) << stacks.error().Text();
  ASSERT_EQ(stacks->size(), 2u);
  EXPECT_FALSE((*stacks)[0].answered);
  EXPECT_NE(FormatStack((*stacks)[0]).find("(no stack: the thread blocks the walker's signal)"), std::string::npos);
  // The walker still works for the next thread after a time-out.
  EXPECT_TRUE((*stacks)[1].answered);
  EXPECT_NE(FormatStack((*stacks)[1]).find("ordanix_test_parked_thread"), std::string::npos);
}

TEST(Symbols, ExportedFunctionsAreNamed) {
  auto pc = reinterpret_cast<std::uintptr_t>(&ordanix_test_parked_thread);
  EXPECT_EQ(FunctionName(pc), "ordanix_test_parked_thread");
  EXPECT_EQ(SymbolName(pc + 4, false), "ordanix_test_parked_thread+0x4");
  EXPECT_EQ(FunctionName(0x10), "");
}

}  // namespace
}  // namespace ordanix::shell
