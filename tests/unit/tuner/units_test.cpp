/*
 * Checks parsing and printing of memory sizes. ParseSize handles command line values and insists
 * on a unit, while ParseSettingSize reads values as they stand in a configuration file, where
 * quotes and bare numbers are allowed.
 */
#include "tuner/units.h"

#include <gtest/gtest.h>

namespace ordanix::tuner {
namespace {

TEST(DbknobParseSize, AcceptsPostgresUnits) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {
      {"4GB", 4 * kGiB}, {"512MB", 512 * kMiB}, {"64kB", 64 * kKiB}, {"1TB", kTiB}, {" 8GB ", 8 * kGiB},
      {"8 GB", 8 * kGiB},
  };
  for (const auto& c : cases) {
    auto got = ParseSize(c.text, "--memory");
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

TEST(DbknobParseSize, RejectsWhatTheServerWouldNot) {
  // Units are case-sensitive and zero is refused. The last two overflow: the first number does not
  // fit 64 bits by itself, and 17179869184GB is 2^34 * 2^30 = 2^64 bytes, one more than the
  // largest value.
  for (const char* text : {"", "GB", "4", "4G", "4gb", "4Gb", "4kb", "-4GB", "+4GB", "4.5GB", "0GB", "4GB extra",
                           "99999999999999999999GB", "17179869184GB"}) {
    auto got = ParseSize(text, "--memory");
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().find("--memory"), std::string::npos) << got.error();
  }
}

TEST(DbknobFormatSize, UsesTheLargestExactUnit) {
  EXPECT_EQ(FormatSize(2 * kGiB), "2GB");
  EXPECT_EQ(FormatSize(6 * kGiB), "6GB");
  EXPECT_EQ(FormatSize(1536 * kMiB), "1536MB");
  // 10.5MB is not a whole number of megabytes, so it drops to kB: 10 * 1024 + 512 = 10752.
  EXPECT_EQ(FormatSize(10 * kMiB + 512 * kKiB), "10752kB");
  EXPECT_EQ(FormatSize(3 * kTiB), "3TB");
  EXPECT_EQ(FormatSize(64 * kKiB), "64kB");
}

TEST(DbknobParseSettingSize, ReadsBareNumbersInTheBaseUnit) {
  EXPECT_EQ(*ParseSettingSize("16384", 8 * kKiB), 128 * kMiB);  // shared_buffers in pages
  // The same kind of bare number with a 1kB base: 4096 * 1kB = 4MB.
  EXPECT_EQ(*ParseSettingSize("4096", kKiB), 4 * kMiB);
  EXPECT_EQ(*ParseSettingSize("'2GB'", 8 * kKiB), 2 * kGiB);
  EXPECT_EQ(*ParseSettingSize("1024B", kKiB), kKiB);
  EXPECT_FALSE(ParseSettingSize("lots", kKiB));
  EXPECT_FALSE(ParseSettingSize("4XB", kKiB));
}

}  // namespace
}  // namespace ordanix::tuner
