// Internal to the config module: configuration text to a parsed TOML table, with
// the two guards toml++ does not have.
//
// toml++ recurses once per nesting level while parsing, walking and destroying a
// table, so a deeply dotted header ([a.a.a...], a 62 KB line) overflows the stack.
// A small TOML-aware scan bounds the nesting first. Its messages name where, and
// the kind of fault; for a secret key the offending text is masked, since a parse
// error is printed and logged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "base/error.h"

namespace ordanix::config {

// Table header components, dotted key parts, arrays and inline tables, counted
// together. Real files nest two or three levels; toml++ breaks at about 30,000.
inline constexpr size_t kMaxTomlDepth = 128;

struct TextPosition {
  size_t line = 0;    // from 1
  size_t column = 0;  // from 1, in code points, as toml++ counts
};

// Where the nesting of `text` first goes beyond `maxDepth`; nullopt when it does not.
// Strings and comments are skipped, so a quoted "[" does not count.
std::optional<TextPosition> FindTooDeep(std::string_view text, size_t maxDepth = kMaxTomlDepth);

// toml++'s `description` of an error at `at`, with any quoted excerpt replaced by
// '******' when the error lies in the value of a secret key (passwords and key
// material, also under another letter case) or on its line.
std::string MaskedParseError(std::string_view text, std::string_view description, TextPosition at);

// The nesting check, then toml::parse. Errors (kind kInvalidInput) read
// "While parsing config: <what> at line L, column C".
Result<std::shared_ptr<const toml::table>> ParseConfigText(std::string_view text, std::string_view path);

}  // namespace ordanix::config
