// HTTP's small text rules, shared by the server wrapper, the REST layer and the
// RPC transport's reply reader.
//
//   if (http::EqualFold(name, "content-length")) length = http::TrimOws(value);
#pragma once

#include <string_view>

namespace ordanix::http {

// Equal but for the case of ASCII letters, as header names and tokens compare;
// independent of the locale.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Without the optional white space (spaces and tabs) around a field value or a
// list item.
inline std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace ordanix::http
