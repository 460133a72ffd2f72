// The installed reload-warning hook, swapped under a lock and called outside it.
#include "config/reload_hook.h"

#include <memory>
#include <mutex>

namespace ordanix::config {
namespace {

std::mutex hookMutex;  // guards hook
std::shared_ptr<const ReloadWarningHook> hook;

std::mutex noticeMutex;  // guards noticeHook and pending
std::shared_ptr<const NoticeHook> noticeHook;
std::vector<Notice> pending;
// Serialises the calls of the notice hook, so that kept notices reach a new hook
// before any later one and every notice is seen in the order it was made.
// Recursive: a hook that reads the configuration may end in a notice of its own.
std::recursive_mutex noticeCallMutex;

}  // namespace

void SetReloadWarningHook(ReloadWarningHook next) {
  auto installed = next ? std::make_shared<const ReloadWarningHook>(std::move(next)) : nullptr;
  std::lock_guard lock(hookMutex);
  hook = std::move(installed);
}

void SetNoticeHook(NoticeHook next) {
  auto installed = next ? std::make_shared<const NoticeHook>(std::move(next)) : nullptr;
  std::lock_guard calls(noticeCallMutex);
  std::vector<Notice> kept;
  {
    std::lock_guard lock(noticeMutex);
    noticeHook = installed;
    if (installed) kept.swap(pending);
  }
  // Outside noticeMutex: the hook logs, and the log may read the configuration.
  for (const auto& n : kept) (*installed)(n);
}

namespace detail {

void notify(Notice notice) {
  std::lock_guard calls(noticeCallMutex);
  std::shared_ptr<const NoticeHook> current;
  {
    std::lock_guard lock(noticeMutex);
    current = noticeHook;
    if (!current) {
      if (pending.size() < kMaxPendingNotices) pending.push_back(std::move(notice));
      return;
    }
  }
  (*current)(notice);
}

void warnReloadFailed(std::string_view path, std::string_view error) {
  std::shared_ptr<const ReloadWarningHook> current;
  {
    std::lock_guard lock(hookMutex);
    current = hook;
  }
  // Outside the lock: the hook may log, and logging may read the configuration.
  if (current) (*current)(kReloadFailedMessage, path, error);
}

}  // namespace detail
}  // namespace ordanix::config
