// Line encoding: string escaping, numbers, durations, times and zone offsets,
// the JSON line's member order and the text form.
#include "log/encoder.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "base/json_escape.h"
#include "log_test_util.h"

namespace ordanix::log {
namespace {

using namespace std::chrono_literals;
using testutil::Keys;
using testutil::ParseLine;

// Starts from an empty string, so each check sees only what this one text produced. The escaper
// adds no surrounding quotes; tests that parse the result put them on themselves.
std::string Escaped(std::string_view text) {
  std::string out;
  encoding::AppendEscaped(out, text);
  return out;
}

// Each input is checked twice: against its exact escaped text, then by parsing it as a quoted JSON
// string, which also fails if the expected text in the table is itself not valid JSON.
TEST(EscapeTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir", "C:\\\\dir"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\x7f", "\x7f"},                                     // DEL needs no escape in JSON
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"\xff", "\\ufffd"},
      {"a\xe4\xb8", "a\\ufffd\\ufffd"},                     // cut-off sequence
      {"\xc0\xaf", "\\ufffd\\ufffd"},                       // overlong "/"
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},            // surrogate half
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
      {"\x80x", "\\ufffdx"},                                 // lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.in), c.want) << "input: " << c.in;
    // Whatever went in, the result is a valid JSON string.
    const auto parsed = nlohmann::json::parse("\"" + Escaped(c.in) + "\"", nullptr, false);
    // With exceptions turned off, the parser reports bad input as a discarded value, so one
    // failing row does not stop the rest of the table.
    EXPECT_FALSE(parsed.is_discarded()) << "input: " << c.in;
  }
}

TEST(EscapeTest, ValidTextRoundTrips) {
  const std::string text = "line1\nline2\t\"q\" \\ \x02 \xe2\x82\xac";
  const auto parsed = nlohmann::json::parse("\"" + Escaped(text) + "\"");
  EXPECT_EQ(parsed.get<std::string>(), text);
}

// The JSON helper shares this escaper and writes a broken byte as U+FFFD itself;
// both forms must read back as the same text wherever the byte falls in a block.
TEST(EscapeTest, BothFormsOfABrokenByteReadTheSame) {
  for (const std::string raw : {"\xff", "\xe4\xb8", "\xed\xa0\x80"}) {
    for (size_t pos = 0; pos <= 20; ++pos) {
      // The quote right after the broken bytes shows that scanning resumes at the correct byte: if
      // the escaper skipped one too many, the quote would come out unescaped and end the JSON
      // string early.
      const std::string in = std::string(pos, 'a') + raw + "\"" + std::string(20 - pos, 'b');
      std::string replaced;
      base::AppendJsonEscaped(replaced, in, base::InvalidUtf8::kReplace);
      std::string want = std::string(pos, 'a');
      // One three-byte U+FFFD for each broken byte, so the two bytes e4 b8 become six bytes of
      // output.
      for (size_t i = 0; i < raw.size(); ++i) want += "\xEF\xBF\xBD";
      EXPECT_EQ(replaced, want + "\\\"" + std::string(20 - pos, 'b')) << "at " << pos;
      const auto a = nlohmann::json::parse("\"" + replaced + "\"", nullptr, false);
      const auto b = nlohmann::json::parse("\"" + Escaped(in) + "\"", nullptr, false);
      ASSERT_FALSE(a.is_discarded() || b.is_discarded()) << "at " << pos;
      EXPECT_EQ(a, b) << "at " << pos;
    }
  }
}

// Slides each special sequence through 24 ordinary bytes, from the very start (pos 0) to the very
// end (pos 24), so it meets every offset of a block as well as the shorter rest after the last
// one.
TEST(EscapeTest, SpecialByteAtEveryPosition) {
  // Long texts are scanned in blocks; a special byte anywhere in a block counts.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
      {"\xff", "\\ufffd"}, {"\xc3\xa9", "\xc3\xa9"}};
  for (const auto& [raw, escaped] : specials) {
    for (size_t pos = 0; pos <= 24; ++pos) {
      const std::string in = std::string(pos, 'a') + raw + std::string(24 - pos, 'b');
      // The valid two-byte character expects itself: it must pass unchanged even where its two
      // bytes fall on either side of a block's edge.
      EXPECT_EQ(Escaped(in), std::string(pos, 'a') + escaped + std::string(24 - pos, 'b'))
          << "special " << escaped << " at " << pos;
    }
  }
  // Bytes just around the special ones stay as they are.
  const std::string edges = " !#[]~\x7f" "0123456789 !#[]~\x7f";
  // The neighbours are 0x20 above the control bytes, ! and # around the quote, [ and ] around the
  // backslash, and ~ and DEL below 0x80. They appear twice with digits between, so they land at
  // different offsets. The literal is split after \x7f because a hex escape would otherwise
  // swallow the digits that follow.
  EXPECT_EQ(Escaped(edges), edges);
}

std::string Value(const Field& f) {
  std::string out;
  encoding::AppendValue(out, f);
  return out;
}

TEST(ValueTest, Table) {
  const Error refused("dial tcp: refused");  // fields borrow their texts
  struct Case {
    Field field;
    std::string want;
  };
  // Numbers are written without an exponent, however large or small. NaN and the infinities become
  // quoted strings, since JSON has no number for them. Durations are plain seconds: 1500ms gives
  // 1.5 and 90min gives 5400. The int64 limits must come out digit for digit, which a detour
  // through double would not manage.
  const Case cases[] = {
      {String("k", "v\""), "\"v\\\"\""},
      {Int("k", 0), "0"},
      {Int("k", -42), "-42"},
      {Int("k", std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Int("k", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Bool("k", true), "true"},
      {Bool("k", false), "false"},
      {Float("k", 1.5), "1.5"},
      {Float("k", 0.1), "0.1"},
      {Float("k", -2), "-2"},
      {Float("k", 1e21), "1000000000000000000000"},
      {Float("k", 1e-7), "0.0000001"},
      {Float("k", std::nan("")), "\"NaN\""},
      {Float("k", std::numeric_limits<double>::infinity()), "\"+Inf\""},
      {Float("k", -std::numeric_limits<double>::infinity()), "\"-Inf\""},
      {Duration("k", 1500ms), "1.5"},
      {Duration("k", 0ns), "0"},
      {Duration("k", 123456789ns), "0.123456789"},
      {Duration("k", -3s), "-3"},
      {Duration("k", 90min), "5400"},
      {Err("k", refused), "\"dial tcp: refused\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.field), c.want);
}

TEST(ValueTest, DurationIsTheShortestFormOfItsSeconds) {
  // Durations are formatted from whole nanoseconds; the text must equal the
  // shortest form of the double ns / 1e9, on both sides of the exact range.
  const int64_t samples[] = {1,          9,           10,          999999999,          1000000000,
                             1000000001, 1234567,     60000000000, 86400000000000,     123456789012345,
                             999999999999999, 1000000000000000, 1234567890123456789, -1, -1500000000};
  // Above 2^53, about 9.007e15, a double no longer holds every whole number, so
  // 1234567890123456789 is already rounded by the cast. The expected text is built from that
  // rounded value, and the formatter has to agree with it there too.
  for (const int64_t ns : samples) {
    std::string want;
    encoding::AppendFloat(want, static_cast<double>(ns) / 1e9);
    EXPECT_EQ(Value(Duration("k", std::chrono::nanoseconds(ns))), want) << ns << " ns";
  }
  // The seed must not be zero, because xorshift never leaves zero. Being fixed, it gives the same
  // 2000 values on every run, so a failure can be repeated.
  uint64_t x = 88172645463325252ULL;  // xorshift: a fixed spread of values
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Gives values from -10^15 to 10^15 - 1 ns, about eleven and a half days either way. The
    // remainder is below 2 * 10^15, so the cast to a signed type cannot overflow.
    const int64_t ns = static_cast<int64_t>(x % 2000000000000000ULL) - 1000000000000000LL;
    std::string want;
    encoding::AppendFloat(want, static_cast<double>(ns) / 1e9);
    // Stops at the first mismatch, so one formatting error does not print up to 2000 failures.
    ASSERT_EQ(Value(Duration("k", std::chrono::nanoseconds(ns))), want) << ns << " ns";
  }
}

// Outside texts (a status page quoted in an error, a proxy reply at debug) are
// cut to the bound, keep the field's key, their start and their end (where an
// error's reason follows the quote), and say how long they were.
TEST(ValueTest, LongTextsAreCutAndGiveTheirLength) {
  const size_t bound = encoding::kMaxFieldTextBytes, head = encoding::kFieldTextHeadBytes,
               tail = encoding::kFieldTextTailBytes;
  // The expected texts below depend on this: a text of exactly the bound is kept whole, and a
  // longer one keeps as many bytes in its two ends as the bound allows.
  ASSERT_EQ(head + tail, bound);
  const std::string exact(bound, 'a');
  // Exactly 1 MiB: the middle fills whatever the head and tail leave, so the reported length must
  // be 1048576. The different letters show which part each kept byte came from.
  const std::string page = std::string(head, 'h') + std::string((1u << 20) - head - tail, 'x') + std::string(tail, 't');
  // "\u00e9" is two bytes: put one across each cut.
  const std::string split = std::string(head - 1, 'b') + "\xC3\xA9" + std::string(5000, 'c') + "\xC3\xA9" +
                            std::string(tail - 1, 'd');
  // Ten bytes over the bound before escaping. Each quote doubles when escaped, so this row shows
  // that both the cut and the reported length count the original bytes, not the escaped ones.
  const std::string quotes = std::string(bound + 10, '"');
  // Builds the marker that stands in for the removed middle; n is the length of the whole original
  // text, not of the part taken out.
  const auto all = [](size_t n) { return " ... (" + std::to_string(n) + " bytes in all) ... "; };
  struct Case {
    std::string_view text;
    std::string want;
  };
  // In the split row the head limit falls after the first byte of the two-byte character. The
  // whole character is dropped, leaving head - 1 letters; the tail does the same at its front.
  // Keeping half of it would put a broken byte into the line.
  const Case cases[] = {
      {exact, '"' + exact + '"'},
      {page, '"' + std::string(head, 'h') + all(page.size()) + std::string(tail, 't') + '"'},
      {split, '"' + std::string(head - 1, 'b') + all(split.size()) + std::string(tail - 1, 'd') + '"'},
      {quotes, '"' + Escaped(std::string(head, '"')) + all(bound + 10) + Escaped(std::string(tail, '"')) + '"'},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(String("k", c.text)), c.want) << c.text.size();

  std::string line;
  const Error quoted("failed to parse response body \"" + page + "\": no Active connections line");
  const Field fields[] = {String("addr", "127.0.0.1"), Err(quoted)};
  // The fourth argument is ready-made JSON that goes in after the message as it stands, so it has
  // to bring its own leading comma.
  encoding::EncodeJson(line, Level::Error, "[exporter] scrape failed", ",\"serviceName\":\"ordanix\"", fields);
  // The error text is over 1 MiB, yet the line may exceed the bound by less than 400 bytes, which
  // has to cover the other members, the marker and the escapes.
  EXPECT_LT(line.size(), bound + 400);
  const auto j = ParseLine(line.substr(0, line.size() - 1));
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"level", "time", "msg", "serviceName", "addr", "error"}));
  EXPECT_EQ(j["msg"], "[exporter] scrape failed");
  const std::string error = j["error"];
  // The head keeps the words before the quoted page, and the tail keeps the reason after it; a cut
  // at one end only would lose one of them.
  EXPECT_TRUE(error.starts_with("failed to parse response body \"hhh")) << error.substr(0, 60);
  EXPECT_TRUE(error.ends_with("tt\": no Active connections line")) << error.substr(error.size() - 60);
  // The length in the marker covers the whole error text, including the words around the page.
  EXPECT_NE(error.find(all(quoted.Text().size())), std::string::npos);
  line.clear();
  // The text form goes through the same cut, so it has the same limit.
  encoding::EncodeText(line, Level::Debug, ">>> Get rule status ", fields);
  EXPECT_LT(line.size(), bound + 400);
}

TEST(ValueTest, ErrWithoutKeyUsesError) {
  const Error boom("boom");  // a field borrows the error's text
  const Field f = Err(boom);
  EXPECT_EQ(f.key, "error");
  EXPECT_EQ(f.text, "boom");
}

// Sets TZ for one test and puts the previous value back.
class ZoneTest : public ::testing::Test {
 protected:
  // The value is copied into a string because the pointer from getenv may no longer be valid once
  // setenv runs. The flag is kept apart from the text since an unset TZ and an empty one mean
  // different things: the system's default zone and UTC.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    hadTz_ = std::getenv("TZ") != nullptr;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own copy of the zone, so changing the variable alone would leave the
    // test's zone in force for later tests.
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool hadTz_ = false;
};

std::string TimeText(time_t sec, long nsec) {
  std::string out;
  encoding::AppendTime(out, timespec{sec, nsec});
  return out;
}

TEST_F(ZoneTest, OffsetForms) {
  constexpr time_t kMarch5 = 1709618829;  // 2024-03-05T06:07:09Z
  struct Case {
    const char* tz;
    long nsec;
    std::string want;
  };
  // POSIX zone strings count hours west of Greenwich, so the sign is reversed: CST-8 is eight
  // hours ahead, 06:07:09 UTC reads 14:07:09, and the offset is +0800. Nanoseconds are cut to
  // milliseconds and not rounded: 999999999 gives .999, where rounding would carry into the next
  // second.
  const Case cases[] = {
      {"UTC0", 123000000, "2024-03-05T06:07:09.123Z"},
      {"CST-8", 123456789, "2024-03-05T14:07:09.123+0800"},
      {"EST5", 0, "2024-03-05T01:07:09.000-0500"},
      {"IST-5:30", 999999999, "2024-03-05T11:37:09.999+0530"},
      {"NST3:30", 1000000, "2024-03-05T02:37:09.001-0330"},
      {"HLF-0:30", 0, "2024-03-05T06:37:09.000+0030"},  // under an hour is still an offset
      {"AAA-14", 0, "2024-03-05T20:07:09.000+1400"},
      {"BBB12", 0, "2024-03-04T18:07:09.000-1200"},  // the local date is the day before
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(TimeText(kMarch5, c.nsec), c.want) << "TZ=" << c.tz;
  }
}

TEST_F(ZoneTest, DaylightSavingFromZoneData) {
  struct stat st;
  // Without the zone file the library would fall back to UTC, and the checks would fail for a
  // reason unrelated to the encoder.
  if (stat("/usr/share/zoneinfo/Europe/Berlin", &st) != 0) GTEST_SKIP() << "no zone data installed";
  Zone("Europe/Berlin");
  EXPECT_EQ(TimeText(1709618829, 0), "2024-03-05T07:07:09.000+0100");
  // 12:00 UTC in July is 14:00 in Berlin, while the March time above is only one hour ahead. The
  // offset therefore has to be worked out for the moment given; one found once per zone would be
  // wrong for half the year.
  EXPECT_EQ(TimeText(1719835200, 0), "2024-07-01T14:00:00.000+0200");
}

TEST_F(ZoneTest, NowIsTheCurrentLocalTime) {
  // A zone with a fixed offset, so the pattern below can demand +0800 literally.
  Zone("CST-8");
  std::string out;
  timespec before{};
  // Read before AppendNow, so the encoded time cannot lie in an earlier second than this one.
  clock_gettime(CLOCK_REALTIME, &before);
  encoding::AppendNow(out);
  ASSERT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+0800)"))) << out;
  // Same second as a fresh conversion (or the next one, at a second's edge).
  const std::string a = TimeText(before.tv_sec, 0).substr(0, 19);
  const std::string b = TimeText(before.tv_sec + 1, 0).substr(0, 19);
  EXPECT_TRUE(out.substr(0, 19) == a || out.substr(0, 19) == b) << out << " vs " << a;
}

TEST(JsonLineTest, MemberOrderAndTypes) {
  std::string line;
  const Error noRoute("no route");  // an array's fields must not borrow from temporaries
  const Field fields[] = {String("rule", "r-1"), Int("n", 7), Bool("ok", true), Duration("took", 250ms),
                          Float("ratio", 0.25), Err(noRoute)};
  encoding::EncodeJson(line, Level::Warn, "[updateState] synced", ",\"serviceName\":\"ordanix\"", fields);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first line break found is also the last byte, so there is exactly one.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per entry";
  const auto j = ParseLine(line.substr(0, line.size() - 1));
  // Fixed members come first, then the service name, then the fields in the order they were
  // passed. This can be checked because ParseLine keeps the member order.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"level", "time", "msg", "serviceName", "rule", "n", "ok", "took",
                                               "ratio", "error"}));
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["msg"], "[updateState] synced");
  EXPECT_EQ(j["serviceName"], "ordanix");
  EXPECT_EQ(j["rule"], "r-1");
  EXPECT_EQ(j["n"], 7);
  EXPECT_EQ(j["ok"], true);
  EXPECT_DOUBLE_EQ(j["took"].get<double>(), 0.25);
  EXPECT_EQ(j["error"], "no route");
  // The test does not set a zone, so both forms are accepted: Z, or a sign with four digits.
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")));
}

TEST(JsonLineTest, LevelNames) {
  const std::pair<Level, const char*> names[] = {{Level::Debug, "debug"},   {Level::Info, "info"},
                                                 {Level::Warn, "warn"},     {Level::Error, "error"},
                                                 {Level::DPanic, "dpanic"}, {Level::Panic, "panic"},
                                                 {Level::Fatal, "fatal"}};
  for (const auto& [level, name] : names) EXPECT_EQ(encoding::LevelName(level), name);
}

TEST(TextLineTest, TabSeparatedWithoutServiceName) {
  std::string line;
  const Field fields[] = {String("path", "/a b"), Int("n", 3)};
  encoding::EncodeText(line, Level::Error, "open failed", fields);
  // The third group is the JSON object that holds the fields; it is parsed below instead of being
  // compared as text.
  const std::regex shape(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))\terror\topen failed\t(\{.*\})\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
  // Objects of this type compare in member order, so swapped fields would fail as well.
  EXPECT_EQ(ParseLine(m[3]), nlohmann::ordered_json::parse(R"({"path":"/a b","n":3})"));
  EXPECT_EQ(line.find("serviceName"), std::string::npos);

  line.clear();
  encoding::EncodeText(line, Level::Info, "multi\nline", {});
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "a message with a line break stays one line";
  // With no fields the line ends right after the message: no further tab and no empty braces.
  EXPECT_NE(line.find("\tinfo\tmulti\\nline\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace ordanix::log
