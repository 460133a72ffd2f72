// Escaping text for HTML and XML character data and attribute values: the five
// characters that mean markup (& < > " ') become references. One function for
// the API's XML envelope, the translation store's message templates and the
// status page; they differ in two small ways that show in their output, so
// those are options rather than copies:
//   - the double quote as "&#34;" (the envelope and the templates) or as
//     "&quot;" (the status page);
//   - a NUL byte kept (the envelope) or shown as U+FFFD (the templates, which
//     render into HTML where a NUL is not allowed);
//   - invalid UTF-8 kept byte for byte, or first repaired with U+FFFD (the
//     status page, which reads log texts from anywhere).
//
//   std::string out;
//   base::AppendHtmlEscaped(out, "a<b & \"c\"");  // a&lt;b &amp; &#34;c&#34;
#pragma once

#include <string>
#include <string_view>

namespace ordanix::base {

struct HtmlEscapeOptions {
  bool namedQuot = false;         // '"' as "&quot;" instead of "&#34;"
  bool nulAsReplacement = false;  // NUL as U+FFFD instead of itself
  bool repairUtf8 = false;        // invalid UTF-8 replaced by U+FFFD first
};

void AppendHtmlEscaped(std::string& out, std::string_view text, const HtmlEscapeOptions& options = {});
std::string HtmlEscaped(std::string_view text, const HtmlEscapeOptions& options = {});

}  // namespace ordanix::base
