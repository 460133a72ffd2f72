// HTML and XML text escaping (see escape.h).
#include "base/escape.h"

#include "base/utf8.h"

namespace ordanix::base {

void AppendHtmlEscaped(std::string& out, std::string_view text, const HtmlEscapeOptions& options) {
  std::string repaired;
  if (options.repairUtf8 && !IsValidUtf8(text)) {
    repaired = ToValidUtf8(text);
    text = repaired;
  }
  out.reserve(out.size() + text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += options.namedQuot ? "&quot;" : "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0':
        if (options.nulAsReplacement) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

std::string HtmlEscaped(std::string_view text, const HtmlEscapeOptions& options) {
  std::string out;
  AppendHtmlEscaped(out, text, options);
  return out;
}

}  // namespace ordanix::base
