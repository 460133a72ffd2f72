// The status-page parsers.
#include <gtest/gtest.h>

#include "metric/client/stats.h"

namespace ordanix::metric::client {
namespace {

TEST(StubStats, StandardPageReads) {
  auto s = parseStubStats("Active connections: 2 \nserver accepts handled requests\n 10 10 31 \nReading: 0 Writing: 1 Waiting: 1 \n");
  ASSERT_TRUE(s) << s.error().Text();
  // The inner braces take active, accepted, handled, reading, writing and waiting; the request
  // count stands outside them. The line "10 10 31" therefore gives 10 and 10 inside and 31 last.
  EXPECT_EQ(*s, (StubStats{{2, 10, 10, 0, 1, 1}, 31}));
}

// Blanks around figures may be missing, repeated or tabs, and a carriage return before the line
// break does no harm. The figures are signed 64-bit: the largest one, 9223372036854775807, and -5
// both read.
TEST(StubStats, TolerancesOfTheScan) {
  struct Case {
    const char* name;
    std::string body;
    StubStats want;
  } cases[] = {
      {"no blanks at all", "Active connections:7\nserver accepts handled requests\n1 2 3\nReading:4 Writing:5 Waiting:6\n",
       {{7, 1, 2, 4, 5, 6}, 3}},
      {"no final line break", "Active connections: 1\nserver accepts handled requests\n1 1 1\nReading: 0 Writing: 1 Waiting: 0",
       {{1, 1, 1, 0, 1, 0}, 1}},
      {"CRLF line breaks", "Active connections: 1 \r\nserver accepts handled requests\r\n 5 6 7 \r\nReading: 1 Writing: 2 Waiting: 3 \r\n",
       {{1, 5, 6, 1, 2, 3}, 7}},
      {"text after the last line break", "Active connections: 1\nserver accepts handled requests\n1 1 1\nReading: 0 Writing: 1 Waiting: 0\n<footer>junk",
       {{1, 1, 1, 0, 1, 0}, 1}},
      {"tabs and runs of blanks", "Active connections: \t 3\nserver accepts handled requests\n  9\t 9   12\nReading:  0 Writing: 2  Waiting: 1\t\n",
       {{3, 9, 9, 0, 2, 1}, 12}},
      {"signs and 64-bit figures", "Active connections: +1\nserver accepts handled requests\n9223372036854775807 -5 3\nReading: 0 Writing: 0 Waiting: 0\n",
       {{1, 9223372036854775807, -5, 0, 0, 0}, 3}},
  };
  for (const auto& c : cases) {
    auto s = parseStubStats(c.body);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ(*s, c.want) << c.name;
  }
}

// The reasons tell apart input that ends too early, text that departs from the format and figures
// that cannot be read. A blank before a figure may be skipped but a line break may not, hence
// "unexpected newline" when the 2 stands on its own line. The overflow case is one above the
// largest figure accepted in the test before.
TEST(StubStats, OtherPagesFailWithTheScanText) {
  const std::string prefix = "failed to scan template metrics: ";
  struct Case {
    const char* name;
    std::string body;
    std::string reason;
  } cases[] = {
      {"empty", "", "unexpected EOF"},
      {"other first line", "Active Connections: 2\nserver accepts handled requests\n1 1 1\nReading: 0 Writing: 1 Waiting: 1\n",
       "input does not match format"},
      {"truncated", "Active connections: 2\nserver accepts handled requests\n10 10", "unexpected EOF"},
      {"html error page", "<html>\r\n<head><title>404 Not Found</title></head>\r\n</html>\r\n",
       "input does not match format"},
      {"number on the next line", "Active connections:\n2\nserver accepts handled requests\n1 1 1\nReading: 0 Writing: 1 Waiting: 1\n",
       "unexpected newline"},
      {"word for a number", "Active connections: two\nserver accepts handled requests\n1 1 1\nReading: 0 Writing: 1 Waiting: 1\n",
       "expected integer"},
      {"extra figure on the line", "Active connections: 2 3\nserver accepts handled requests\n1 1 1\nReading: 0 Writing: 1 Waiting: 1\n",
       "newline in format does not match input"},
      {"overflow", "Active connections: 9223372036854775808\nserver accepts handled requests\n1 1 1\nReading: 0 Writing: 1 Waiting: 1\n",
       "integer overflow on token 9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto s = parseStubStats(c.body);
    ASSERT_FALSE(s) << c.name;
    // The whole text is compared, so a change to the prefix or to the wording of a reason fails
    // here.
    EXPECT_EQ(s.error().Text(), prefix + c.reason) << c.name;
  }
}

// php-fpm's plain JSON status as the page prints it.
constexpr const char* kFpmJson =
    R"({"pool":"www","process manager":"dynamic","start time":1700000000,"start since":42,"accepted conn":17,)"
    R"("listen queue":1,"max listen queue":3,"listen queue len":128,"idle processes":2,"active processes":1,)"
    R"("total processes":3,"max active processes":2,"max children reached":4,"slow requests":5})";

TEST(FpmStats, PlainJsonStatusReads) {
  auto s = parseFpmStats(kFpmJson);
  ASSERT_TRUE(s) << s.error().Text();
  // The page holds no zero, so the 0 after 128 is a field that no key filled. The page has
  // fourteen keys for these twelve fields, which shows that keys without a field are passed over
  // and do not fail the parse.
  FpmStats want{"www", "dynamic", 1700000000, 42, 17, 1, 3, 128, 0, 2, 4, 5};
  EXPECT_EQ(*s, want);
}

TEST(FpmStats, FullStatusAndOtherBodiesFail) {
  // Dropping the closing brace before appending keeps the body valid JSON, so what must fail is
  // the list under "processes", not broken syntax.
  const std::string full = std::string(kFpmJson).substr(0, std::string(kFpmJson).size() - 1) +
                           R"(,"processes":[{"pid":10,"state":"Idle"}]})";
  // Besides the full status, these are an empty body, an HTML page, a string and a fraction where
  // whole numbers belong, and JSON cut off inside a string.
  for (const std::string& body : {full, std::string(""), std::string("<html>502 Bad Gateway</html>"),
                                  std::string(R"({"pool":"www","accepted conn":"many"})"),
                                  std::string(R"({"pool":"www","start since":1.5})"), std::string(R"({"pool":)")}) {
    EXPECT_FALSE(parseFpmStats(body)) << body;
  }
  // The same "processes" key reads when it holds a number, so it is the list that makes the full
  // status fail. Two keys are enough for a good parse: fields may be absent.
  auto numeric = parseFpmStats(R"({"processes":7,"POOL":"upper"})");
  ASSERT_TRUE(numeric) << numeric.error().Text();
  EXPECT_EQ(numeric->PhpProcesses, 7);
  EXPECT_EQ(numeric->Name, "upper");  // keys match without regard to case
}

}  // namespace
}  // namespace ordanix::metric::client
