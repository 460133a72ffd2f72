// A hook for failed reloads, so that the daemon's log can show a rejected edit.
//
// The config module may not include the logger, so the logger installs this hook
// (at its start) and the reload calls it. Standard output is unchanged by it.
//
//   config::SetReloadWarningHook([](std::string_view message, std::string_view path,
//                                   std::string_view error) { /* log a warning */ });
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ordanix::config {

// `message` is kReloadFailedMessage; `path` the file that could not be used; `error`
// what went wrong, with the values of secret keys masked.
using ReloadWarningHook = std::function<void(std::string_view message, std::string_view path, std::string_view error)>;

inline constexpr std::string_view kReloadFailedMessage = "configuration reload failed";

// Installs the hook (thread-safe); nullptr removes it. A hook running while it is
// replaced finishes on the old one.
void SetReloadWarningHook(ReloadWarningHook hook);

// What loading has to tell the daemon's log: a warning per key that is not used
// as written (at start and on every reload), and each reload that took effect.
struct Notice {
  enum class Level { kInfo, kWarn };
  Level level = Level::kWarn;
  std::string message;                                      // a fixed text
  std::vector<std::pair<std::string, std::string>> fields;  // named fields, in order
};
using NoticeHook = std::function<void(const Notice&)>;

inline constexpr std::string_view kKeyWarningMessage = "configuration key not used as written";
inline constexpr std::string_view kReloadedMessage = "configuration reloaded";

// Installs the notice hook (thread-safe); nullptr removes it. The first access
// decodes the file before the log exists, so notices made while no hook is
// installed are kept (the first kMaxPendingNotices) and handed to the next hook
// installed, in order.
void SetNoticeHook(NoticeHook hook);
inline constexpr std::size_t kMaxPendingNotices = 256;

namespace detail {
// Calls the installed hook, if any, outside the lock.
void warnReloadFailed(std::string_view path, std::string_view error);
// Hands `notice` to the installed hook, or keeps it for the next one.
void notify(Notice notice);
}  // namespace detail

}  // namespace ordanix::config
