// Gzip decoding for tests that read the daemon's compressed answers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ordanix::testing {

// The text of one complete gzip stream at the start of `in`; nullopt when the
// stream is broken or cut short. `trailing`, when given, gets the count of
// bytes after the stream.
std::optional<std::string> Gunzip(std::string_view in,
                                  std::size_t *trailing = nullptr);

} // namespace ordanix::testing
