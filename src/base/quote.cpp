// Quoting of texts in messages (see quote.h).
#include "base/quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace ordanix::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

uint32_t DecodeRune(std::string_view s, size_t len) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  switch (len) {
    case 1: return b[0];
    case 2: return (uint32_t(b[0] & 0x1f) << 6) | (b[1] & 0x3f);
    case 3: return (uint32_t(b[0] & 0x0f) << 12) | (uint32_t(b[1] & 0x3f) << 6) | (b[2] & 0x3f);
    default:
      return (uint32_t(b[0] & 0x07) << 18) | (uint32_t(b[1] & 0x3f) << 12) | (uint32_t(b[2] & 0x3f) << 6) |
             (b[3] & 0x3f);
  }
}

// Characters that would not show as themselves: controls, the invisible format
// characters and the separators other than the plain space. Unassigned code
// points are left alone: telling them apart needs the whole character table,
// and they are valid UTF-8 either way.
bool Invisible(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return true;  // C1 controls, no-break space
  if (r == 0xad || r == 0x61c || r == 0x180e || r == 0xfeff) return true;
  if (r >= 0x2000 && r <= 0x200f) return true;  // spaces of other widths, zero-width marks
  if (r >= 0x2028 && r <= 0x202f) return true;
  if (r >= 0x205f && r <= 0x206f) return true;
  if (r == 0x3000) return true;
  if (r >= 0xfff9 && r <= 0xfffb) return true;
  if (r >= 0xe000 && r <= 0xf8ff) return true;      // private use
  if (r >= 0xf0000) return true;                    // supplementary private use
  if (r >= 0xe0000 && r <= 0xe007f) return true;    // tags
  return false;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

// The escape of a character that has a short one, else nullptr.
const char* shortEscape(uint32_t r) {
  switch (r) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: return nullptr;
  }
}

// The narrower forms: byte by byte, UTF-8 or not.
void appendQuotedBytes(std::string& out, std::string_view text, QuoteMode mode) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (mode == QuoteMode::kQuotesOnly) {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    } else if (const char* esc = shortEscape(c)) {
      out += esc;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      out += ch;
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text, QuoteMode mode) {
  out += '"';
  if (mode != QuoteMode::kUtf8) {
    appendQuotedBytes(out, text, mode);
    out += '"';
    return;
  }
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) {  // not UTF-8: the byte itself
      out += "\\x";
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    const uint32_t r = DecodeRune(text.substr(i), len);
    if (const char* esc = shortEscape(r)) {
      out += esc;
    } else if (!Invisible(r)) {
      out.append(text.substr(i, len));
    } else if (r < 0x80) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r <= 0xffff) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
    i += len;
  }
  out += '"';
}

std::string Quote(std::string_view text, QuoteMode mode) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, mode);
  return out;
}

}  // namespace ordanix::base
