/*
 * Checks which PostgreSQL versions are accepted, from the command line flag and from pg_config
 * output, and how the helper that runs external programs behaves. Both parsers accept only
 * supported major versions, and the flag parser is the stricter one: it takes no minor release,
 * prefix or trailing blank.
 */
#include "tuner/pg_version.h"

#include <gtest/gtest.h>

namespace ordanix::tuner {
namespace {

TEST(DbknobPgVersion, SupportedListAsTheHelpShowsIt) {
  EXPECT_EQ(SupportedVersionList(), "18, 17, 16, 15, 14, 13, 12, 11, 10, 9.6");
}

TEST(DbknobPgVersion, FlagMustBeASupportedMajorVersion) {
  // The number is major times ten plus the second part for 9.6, so 96 sorts below 100 for version
  // 10.
  EXPECT_EQ(ParseVersionFlag("9.6")->number, 96);
  EXPECT_EQ(ParseVersionFlag("15")->number, 150);
  EXPECT_EQ(ParseVersionFlag("18")->number, 180);
  for (const char* bad : {"", "9.5", "8.4", "19", "15.2", "v15", "15 "}) {
    auto v = ParseVersionFlag(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_NE(v.error().find("valid values: 18, 17"), std::string::npos) << v.error();
  }
}

TEST(DbknobPgVersion, ReadsPgConfigOutput) {
  struct Case {
    const char* output;
    const char* major;
  } cases[] = {
      {"PostgreSQL 15.18 (Debian 15.18-0+deb12u1)\n", "15"},
      {"PostgreSQL 9.6.24\n", "9.6"},
      {"PostgreSQL 17beta1", "17"},
      {"PostgreSQL 10.23", "10"},
  };
  // The major version is two parts before 10 and one part from 10 on: 9.6.24 gives 9.6, but 15.18
  // gives 15. A suffix such as beta1 ends the number.
  for (const auto& c : cases) {
    auto v = ParsePgConfigVersion(c.output);
    ASSERT_TRUE(v) << c.output << ": " << v.error();
    EXPECT_EQ(v->text, c.major);
  }
  EXPECT_FALSE(ParsePgConfigVersion("PostgreSQL 9.4.26"));
  EXPECT_FALSE(ParsePgConfigVersion("PostgreSQL 8.4.1"));
  EXPECT_FALSE(ParsePgConfigVersion("garbage"));
}

TEST(DbknobPgVersion, MissingPgConfigIsAClearError) {
  auto v = DetectVersion("/nonexistent/pg_config");
  ASSERT_FALSE(v);
  // The message has to name the flag that makes detection unnecessary.
  EXPECT_NE(v.error().find("--pg-version"), std::string::npos) << v.error();
}

TEST(DbknobRunCommand, CapturesOutputAndStatus) {
  // A non-zero exit is still a successful run: the caller gets the status, with the two output
  // streams kept apart.
  auto r = RunCommand("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(DbknobRunCommand, IsBoundInTime) {
  // The child would sleep 5 seconds against a limit of 200 ms, and running out of time is an
  // error, not an exit code.
  auto r = RunCommand("/bin/sleep", {"5"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("did not finish"), std::string::npos);
}

}  // namespace
}  // namespace ordanix::tuner
