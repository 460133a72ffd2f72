// The tool's own result type. dbknob links nothing of the daemon, so it carries
// its failures as plain messages meant for the person at the terminal.
#pragma once

#include <expected>
#include <string>

#include <fmt/format.h>

namespace ordanix::tuner {

template <typename T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

template <typename... Args>
std::unexpected<std::string> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ordanix::tuner
