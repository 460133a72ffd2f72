/*
 * Checks ParseEnv from both sides: one text that mixes the accepted forms, then texts that must be
 * refused with the line number but without their content.
 */
#include <gtest/gtest.h>

#include "config/env_file.h"

namespace ordanix::config {
namespace {

TEST(ParseEnv, Grammar) {
  auto v = ParseEnv(
      "# comment\n"
      "\n"
      "  PLAIN =  value with inner  blanks  \n"
      "export EXPORTED=yes\n"
      "single='  lit\\n $x '\n"
      "DOUBLE=\"a\\\\b\\\"c\\nd\"\n"
      "EMPTY=\n"
      "DUP=first\n"
      "dup=second\n"
      "EQ=a=b\r\n");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->at("PLAIN"), "value with inner  blanks");
  EXPECT_EQ(v->at("EXPORTED"), "yes");
  // Single quotes keep blanks, backslashes and $ as they are; double quotes turn \n into a line
  // feed.
  EXPECT_EQ(v->at("SINGLE"), "  lit\\n $x ");
  EXPECT_EQ(v->at("DOUBLE"), "a\\b\"c\nd");
  EXPECT_EQ(v->at("EMPTY"), "");
  // Names are folded to upper case, so dup replaces DUP and the last value wins.
  EXPECT_EQ(v->at("DUP"), "second");
  EXPECT_EQ(v->at("EQ"), "a=b");
}

TEST(ParseEnv, ErrorsNameTheLineButNotItsText) {
  const char* bad[] = {"A=1\nsecret-without-equals\n", "=novalue\n", "A=\"unterminated\n", "A='x'junk\n"};
  for (const char* text : bad) {
    auto v = ParseEnv(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().Text().find(".env line"), std::string::npos);
    EXPECT_EQ(v.error().Text().find("secret"), std::string::npos);
  }
  EXPECT_NE(ParseEnv("A=1\nB\n").error().Text().find("line 2"), std::string::npos);
}

}  // namespace
}  // namespace ordanix::config
