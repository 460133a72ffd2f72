// The nesting bound and the masked parse errors in front of toml++.
#include "config/toml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ordanix::config {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `n` dotted components: a.a.a...
std::string dotted(size_t n) { return "a" + repeat(".a", n - 1); }

std::string where(const std::optional<TextPosition>& p) {
  return p ? std::to_string(p->line) + ":" + std::to_string(p->column) : "none";
}

TEST(FindTooDeep, CountsEveryKindOfNesting) {
  struct Case {
    const char* name;
    std::string text;
    std::string at;  // "line:column" of the first level beyond 128, or "none"
  } cases[] = {
      {"header at the bound", "[" + dotted(128) + "]\n", "none"},
      {"header beyond", "[" + dotted(129) + "]\n", "1:258"},
      {"array-of-tables header", "[[" + dotted(129) + "]]\n", "1:259"},
      {"quoted header parts", "[" + repeat("\"q\".", 128) + "\"q\"]\n", "1:514"},
      {"dotted key", "x = 1\n" + dotted(129) + " = 1\n", "2:257"},
      {"header and key together", "[" + dotted(100) + "]\n" + dotted(29) + " = 1\n", "2:57"},
      {"nested arrays", "x = " + repeat("[", 128) + repeat("]", 128) + "\n", "1:132"},
      {"nested arrays over lines", "x = [\n" + repeat("[\n", 127) + "]\n", "128:1"},
      {"inline tables", "x = " + repeat("{ a = ", 128) + "1" + repeat(" }", 128) + "\n", "1:385"},
      {"keys inside inline tables", "t = { " + dotted(128) + " = 1 }\n", "1:259"},
      {"arrays close again", "x = " + repeat("[[]],", 300) + "[]\n", "none"},
      {"brackets in strings", "x = \"" + repeat("[", 500) + "\"\ny = '" + repeat("{", 500) + "'\n", "none"},
      {"brackets in multi-line strings",
       "x = \"\"\"\n" + repeat("[", 500) + "\n\\\"\"\"\"\"\"\ny = '''" + repeat("[", 500) + "''''\n", "none"},
      {"brackets in comments", "# " + repeat("[", 500) + "\nx = 1 # " + repeat("{", 500) + "\n", "none"},
      {"dots in values", "x = [" + repeat("1.5, ", 500) + "2.5]\nd = 1979-05-27 07:32:00.5Z\n", "none"},
      {"a later header resets the depth", "[" + dotted(100) + "]\n[b]\n" + dotted(100) + " = 1\n", "none"},
      {"multi-byte characters count once", "\"\xc3\xa9\xc3\xa9\" = " + repeat("[", 129) + "\n", "1:135"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(where(FindTooDeep(c.text)), c.at);
  }
}

TEST(ParseConfigText, TooDeepIsAnErrorNotACrash) {
  // About 30,800 levels overflowed toml++'s stack.
  const std::string text = "[" + dotted(30800) + "]\nx = 1\n";
  auto parsed = ParseConfigText(text, "vokt.toml");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "While parsing config: nesting deeper than 128 levels at line 1, column 258");
  EXPECT_EQ(parsed.error().Kind(), ErrorKind::kInvalidInput);

  auto fine = ParseConfigText("[" + dotted(20) + "]\nx = [[1], {a.b = 2}]\n", "vokt.toml");
  ASSERT_TRUE(fine) << fine.error().Text();
  EXPECT_TRUE((**fine).at_path("a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.x[1].a.b").is_integer());
}

// Every secret key, in every way it can be written: the offending text never shows.
TEST(ParseConfigText, ErrorsInSecretValuesHideTheText) {
  const std::string big = "12345678901234567890123";  // not an integer of 64 bits
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"db.password", "[db]\npassword = " + big + "\n"},
      {"redis.password", "[redis]\npassword = " + big + "\n"},
      {"material.s_0", "[material]\ns_0 = " + big + "\n"},
      {"material.s", "[material]\ns = " + big + "\n"},
      {"material.mask", "[material]\nmask = " + big + "\n"},
      {"crypt.dek", "[crypt]\ndek = " + big + "\n"},
      {"crypt.kek", "[crypt]\nkek = " + big + "\n"},
      {"other case", "[Crypt]\nKEK = " + big + "\n"},
      {"dotted at the top", "crypt.kek = " + big + "\n"},
      {"quoted and escaped key", "[crypt]\n\"k\\u0065k\" = " + big + "\n"},
      {"inline table", "crypt = { aes_mode = \"OFB\", kek = " + big + " }\n"},
      {"inside an array", "[crypt]\nkek = [1, " + big + "]\n"},
      {"bad character after", "[crypt]\nkek = 1" + big + "x\n"},
      {"redefined", "[db]\npassword = \"" + big + "\"\npassword = \"" + big + "\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfigText(c.text, "vokt.toml");
    ASSERT_FALSE(parsed);
    const std::string& error = parsed.error().Text();
    EXPECT_EQ(error.find(big.substr(0, 6)), std::string::npos) << error;
    EXPECT_EQ(error.rfind("While parsing config: ", 0), 0u) << error;
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }
  auto exact = ParseConfigText("[material]\ns_0 = " + big + "\n", "vokt.toml");
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().Text(),
            "While parsing config: Error while parsing decimal integer: '******' is not representable in 64 bits at "
            "line 2, column 30");
}

TEST(ParseConfigText, ErrorsElsewhereKeepTheirExcerpt) {
  const std::string big = "12345678901234567890123";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"another section", "[api]\nport = " + big + "\n"},
      {"a secret's name in another section", "[api]\npassword = " + big + "\n"},
      {"after a secret line", "[db]\npassword = \"x\"\n\nuser = \"u\"\nport = " + big + "\n"},
      {"a later table", "[db]\npassword = \"x\"\n[api]\nport = " + big + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfigText(c.text, "vokt.toml");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().Text().find("'" + big + "'"), std::string::npos) << parsed.error().Text();
  }
}

}  // namespace
}  // namespace ordanix::config
