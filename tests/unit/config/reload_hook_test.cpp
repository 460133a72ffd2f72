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

// The first access decodes before the log exists: its notices wait for the hook.
TEST(NoticeHook, NoticesBeforeAHookReachTheFirstOneInOrder) {
  SetNoticeHook(nullptr);
  for (int i = 0; i < 3; ++i) detail::notify({Notice::Level::kWarn, "early", {{"n", std::to_string(i)}}});
  std::vector<std::string> seen;
  SetNoticeHook([&](const Notice& n) { seen.push_back(n.message + n.fields.at(0).second); });
  detail::notify({Notice::Level::kInfo, "late", {{"n", "3"}}});
  SetNoticeHook(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"early0", "early1", "early2", "late3"}));

  // Kept only up to the bound, and handed over once.
  for (size_t i = 0; i < kMaxPendingNotices + 10; ++i) detail::notify({Notice::Level::kWarn, "x", {}});
  size_t handed = 0;
  SetNoticeHook([&](const Notice&) { ++handed; });
  SetNoticeHook([&](const Notice&) { ++handed; });
  SetNoticeHook(nullptr);
  EXPECT_EQ(handed, kMaxPendingNotices);
}

}  // namespace
}  // namespace ordanix::config
