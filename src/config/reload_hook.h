// A hook for failed reloads, so that the daemon's log can show a rejected edit.
//
// The config module may not include the logger, so the logger installs this hook
// (at its start) and the reload calls it. Standard output is unchanged by it.
//
//   config::SetReloadWarningHook([](std::string_view message, std::string_view path,
//                                   std::string_view error) { /* log a warning */ });
#pragma once

#include <functional>
#include <string_view>

namespace ordanix::config {

// `message` is kReloadFailedMessage; `path` the file that could not be used; `error`
// what went wrong, with the values of secret keys masked.
using ReloadWarningHook = std::function<void(std::string_view message, std::string_view path, std::string_view error)>;

inline constexpr std::string_view kReloadFailedMessage = "configuration reload failed";

// Installs the hook (thread-safe); nullptr removes it. A hook running while it is
// replaced finishes on the old one.
void SetReloadWarningHook(ReloadWarningHook hook);

namespace detail {
// Calls the installed hook, if any, outside the lock.
void warnReloadFailed(std::string_view path, std::string_view error);
}  // namespace detail

}  // namespace ordanix::config
