// Splitting a text at a separator into views of it: every piece, the empty
// ones too, so "a,,b" gives three and "a\n" gives "a" and "". The views point
// into `text`, which must outlive them.
//
//   for (auto line : base::Split(out, '\n')) { ... }
#pragma once

#include <string_view>
#include <vector>

namespace ordanix::base {

inline std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace ordanix::base
