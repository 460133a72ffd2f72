// Small text helpers shared by the host statistics readers (internal).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace ordanix::host::psutil::text {

inline constexpr std::string_view kBlanks = " \t\n\r\v\f";

inline std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Pieces between runs of blanks.
inline std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    const auto b = line.find_first_not_of(kBlanks, i);
    if (b == std::string_view::npos) break;
    auto e = line.find_first_of(kBlanks, b);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(b, e - b));
    i = e;
  }
  return out;
}

// The readers report on standard output, unbuffered as the messages are not
// always whole lines.
inline void Print(const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ordanix::host::psutil::text
