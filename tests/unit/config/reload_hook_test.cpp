// The reload-warning hook: installed, replaced and removed while reloads call it.
#include "config/reload_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ordanix::config {
namespace {

TEST(ReloadWarningHook, CalledWithWhatFailedAndRemovedByNull) {
  std::vector<std::string> calls;
  SetReloadWarningHook([&](std::string_view message, std::string_view path, std::string_view error) {
    calls.push_back(std::string(message) + "|" + std::string(path) + "|" + std::string(error));
  });
  detail::warnReloadFailed("/etc/vokt.toml", "read /etc/vokt.toml: the file is empty");
  SetReloadWarningHook(nullptr);
  detail::warnReloadFailed("/etc/vokt.toml", "not seen");
  EXPECT_EQ(calls, std::vector<std::string>{"configuration reload failed|/etc/vokt.toml|read /etc/vokt.toml: the file "
                                            "is empty"});
}

TEST(ReloadWarningHook, ReplacedWhileCalled) {
  std::atomic<int> first{0}, second{0};
  std::atomic<bool> stop{false};
  SetReloadWarningHook([&](std::string_view, std::string_view, std::string_view) { ++first; });
  std::jthread caller([&] {
    while (!stop) detail::warnReloadFailed("p", "e");
  });
  for (int i = 0; i < 200; ++i) {
    SetReloadWarningHook([&](std::string_view, std::string_view, std::string_view) { ++second; });
    SetReloadWarningHook(nullptr);
  }
  SetReloadWarningHook([&](std::string_view, std::string_view, std::string_view) { ++second; });
  const int before = second.load();
  while (second.load() == before) std::this_thread::yield();  // the caller reaches the last hook
  stop = true;
  caller.join();
  SetReloadWarningHook(nullptr);
  EXPECT_GT(second.load(), before);
}

}  // namespace
}  // namespace ordanix::config
