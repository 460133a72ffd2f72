// The one JSON string escaper, shared by the JSON helper (base/json.h) and the
// log line encoder: quote, backslash and control characters escaped, valid UTF-8
// copied as it is, each byte that starts no well-formed sequence replaced.
//
//   std::string out = "\"";
//   base::AppendJsonEscaped(out, text, base::InvalidUtf8::kEscape);
//   out += '"';
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace ordanix::base {

// How a byte that starts no well-formed UTF-8 sequence is written: as the escape
// "\ufffd" (log lines stay ASCII where the input was broken) or as the three
// bytes of U+FFFD (wire and stored JSON).
enum class InvalidUtf8 : uint8_t { kEscape, kReplace };

// Appends `text` as the body of a JSON string (without the quotes). Inline: it is
// the inner loop of every log entry and record written. Log lines and wire
// records are mostly plain ASCII, so it skips eight bytes at a time while none of
// them needs care and copies each clean run with one append.
void AppendJsonEscaped(std::string& out, std::string_view text, InvalidUtf8 invalid);

namespace json_escape_internal {

inline constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII but the quote and the backslash.
inline constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// True when one of the 8 bytes in `w` needs attention: a control character, a
// quote, a backslash or a byte of a multi-byte sequence.
inline bool WordNeedsCare(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t ctrl = (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
  return (ctrl | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | (w & kHigh)) != 0;
}

}  // namespace json_escape_internal

inline void AppendJsonEscaped(std::string& out, std::string_view text, InvalidUtf8 invalid) {
  using namespace json_escape_internal;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (!WordNeedsCare(w)) {
        i += 8;
        continue;
      }
    }
    if (kPlain[s[i]]) {
      ++i;
      continue;
    }
    const unsigned char c = s[i];
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(text.substr(i));
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        } else if (invalid == InvalidUtf8::kEscape) {
          out += "\\ufffd";
        } else {
          out += "\xEF\xBF\xBD";
        }
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
}


}  // namespace ordanix::base
