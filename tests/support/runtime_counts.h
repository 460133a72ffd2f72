// Threads and descriptors of this process, for "nothing left behind" checks.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <functional>
#include <thread>

namespace ordanix::testing {

inline int CountEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
inline int ThreadCount() { return CountEntries("/proc/self/task"); }
inline int FdCount() { return CountEntries("/proc/self/fd"); }

// Waits (up to `limit`) until `done` holds; returns whether it did.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A joined thread can still be listed under /proc/self/task for a moment: the
// kernel wakes the joiner before it has reaped the task. Counts taken after a
// join therefore wait for the listing to settle.
inline bool ThreadCountSettlesAt(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return Eventually([n] { return ThreadCount() == n; }, limit);
}

// The count to compare with later: a sanitizer starts a helper thread with the
// first thread a program makes, so make one first, and wait until it is gone.
inline int ThreadBaseline() {
  std::atomic<long> tid{0};
  std::thread([&tid] { tid = ::syscall(SYS_gettid); }).join();
  const std::string entry = "/proc/self/task/" + std::to_string(tid.load());
  Eventually([&entry] { return !std::filesystem::exists(entry); });
  return ThreadCount();
}

}  // namespace ordanix::testing
