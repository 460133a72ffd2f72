// The installed reload-warning hook, swapped under a lock and called outside it.
#include "config/reload_hook.h"

#include <memory>
#include <mutex>

namespace ordanix::config {
namespace {

std::mutex hookMutex;  // guards hook
std::shared_ptr<const ReloadWarningHook> hook;

}  // namespace

void SetReloadWarningHook(ReloadWarningHook next) {
  auto installed = next ? std::make_shared<const ReloadWarningHook>(std::move(next)) : nullptr;
  std::lock_guard lock(hookMutex);
  hook = std::move(installed);
}

namespace detail {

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
