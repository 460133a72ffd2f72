// The small vocabulary of the shared library: HTML escaping, C-style quoting in
// its three modes, path-segment percent-encoding and the splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/escape.h"
#include "base/percent.h"
#include "base/quote.h"
#include "base/split.h"

namespace ordanix::base {
namespace {

TEST(HtmlEscape, OptionsChangeOnlyTheirCharacter) {
  const HtmlEscapeOptions plain{};
  // Two options at once: the double quote becomes &quot; instead of &#34;, and an invalid byte
  // becomes U+FFFD (EF BF BD).
  const HtmlEscapeOptions page{.namedQuot = true, .repairUtf8 = true};
  const HtmlEscapeOptions tmpl{.nulAsReplacement = true};
  struct Case {
    std::string in;
    HtmlEscapeOptions options;
    std::string want;
  };
  // NUL passes through unless nulAsReplacement is set, and a bad byte such as FF passes through
  // unless repairUtf8 is set. The wanted text with "b" is split into two literals because a hex
  // escape would otherwise swallow the b as another digit.
  const Case cases[] = {
      {"a<b & \"c\" 'd'>", plain, "a&lt;b &amp; &#34;c&#34; &#39;d&#39;&gt;"},
      {"a<b & \"c\" 'd'>", page, "a&lt;b &amp; &quot;c&quot; &#39;d&#39;&gt;"},
      {std::string("a\0b", 3), plain, std::string("a\0b", 3)},
      {std::string("a\0b", 3), tmpl, "a\xEF\xBF\xBD" "b"},
      {"x\xffy", plain, "x\xffy"},
      {"x\xff<", page, "x\xEF\xBF\xBD&lt;"},
      {"ü€", page, "ü€"},
      {"", plain, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlEscaped(c.in, c.options), c.want) << c.in;

  std::string out = "<p>";
  // Only the appended part is escaped; the markup already in out stays as it was.
  AppendHtmlEscaped(out, "&");
  EXPECT_EQ(out, "<p>&amp;");
}

TEST(Quote, EscapesLikeGoPercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"ab\xe2\x82", R"("ab\xe2\x82")"},       // a sequence cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong form
      {"\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf|\xc2\x85", R"("\u00a0|\u200b|\ufeff|\u0085")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"<html>\r\n</html>", R"("<html>\r\n</html>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

TEST(Quote, ModesDifferOnlyWhereTheirCallersPrintDifferently) {
  struct Case {
    std::string in;
    // One wanted text per mode, from most to least escaping. kQuotesOnly touches just the quote
    // and the backslash, so a newline stays a raw newline inside the quotes; kAsciiControls also
    // escapes control characters but lets invalid UTF-8 through unchanged.
    std::string utf8, asciiControls, quotesOnly;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\"", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\"", "\"\\a\\b\\f\\n\\r\\t\\v\"", "\"\a\b\f\n\r\t\v\""},
      {"\x01\x7f", "\"\\x01\\x7f\"", "\"\\x01\\x7f\"", "\"\x01\x7f\""},
      // Invalid UTF-8: shown as \xNN only in the full form.
      {"a\xff", "\"a\\xff\"", "\"a\xff\"", "\"a\xff\""},
      // Invisible characters: escaped only in the full form.
      {"\u200b\u00a0", "\"\\u200b\\u00a0\"", "\"\u200b\u00a0\"", "\"\u200b\u00a0\""},
      {"\U000E0001", "\"\\U000e0001\"", "\"\U000E0001\"", "\"\U000E0001\""},
      {"ü€", "\"ü€\"", "\"ü€\"", "\"ü€\""},
      {"", "\"\"", "\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.utf8) << c.in;
    EXPECT_EQ(Quote(c.in, QuoteMode::kAsciiControls), c.asciiControls) << c.in;
    EXPECT_EQ(Quote(c.in, QuoteMode::kQuotesOnly), c.quotesOnly) << c.in;
  }
  std::string out = "x=";
  AppendQuoted(out, "\n", QuoteMode::kAsciiControls);
  EXPECT_EQ(out, "x=\"\\n\"");
}

TEST(PercentEncode, OnlyUnreservedBytesStay) {
  // Encoding works on bytes, not characters: ü is C3 BC in UTF-8 and gives two escapes with
  // upper-case digits. A space becomes %20, never a plus sign, and a slash is encoded so that the
  // value stays within one path segment.
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"%?#&=+", "%25%3F%23%26%3D%2B"},
      {"ü", "%C3%BC"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentEncode(in), want) << in;
}

TEST(Split, KeepsEveryPieceEmptyOnesToo) {
  using V = std::vector<std::string_view>;
  // N separators always give N + 1 pieces: ",a," has two and gives three, and empty input gives
  // one empty piece rather than none.
  const std::pair<std::string_view, V> cases[] = {
      {"a,b,c", V{"a", "b", "c"}},
      {"a,,b", V{"a", "", "b"}},
      {",a,", V{"", "a", ""}},
      {"abc", V{"abc"}},
      {"", V{""}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Split(in, ','), want) << in;
  // A text ending in a newline yields a final empty piece, which code that walks lines has to
  // expect.
  EXPECT_EQ(Split("l1\nl2\n", '\n'), (V{"l1", "l2", ""}));
}

}  // namespace
}  // namespace ordanix::base
