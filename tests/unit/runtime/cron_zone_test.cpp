// Next-run times in fixed time zones. CTest runs this program once per zone with TZ
// set in its environment and a filter on the suite of that zone.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "runtime/cron.h"

namespace ordanix::runtime {
namespace {

// Compares computed next-run times with expected instants under the process's time zone. Each
// table row gives a spec, its syntax, a starting instant and the wanted result; CheckZone first
// confirms the zone, then CheckNext parses the spec, asks for the next run and compares it as
// text. Instants are written in UTC and converted by functions that ignore TZ, so the local zone
// can affect only the schedule under test.
WallClock::time_point At(const std::string& iso) {  // "2024-03-31T01:30:00Z"
  std::tm tm{};
  if (!strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) ADD_FAILURE() << "bad time " << iso;
  return WallClock::from_time_t(timegm(&tm));
}

std::string Show(WallClock::time_point t) {
  // time_point::max() stands for a schedule that no date ever fits. It is caught before the
  // conversion, which would otherwise turn it into a meaningless calendar date.
  if (t == WallClock::time_point::max()) return "never";
  time_t s = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  // The text takes 20 characters and a terminating null, so 32 bytes are enough for four-digit
  // years.
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One row of a table. The starting instant is exclusive: a schedule that matches it exactly must
// give the following match. The strings are literals, so copies of a row can share the pointers.
struct NextCase {
  const char* name;
  const char* spec;
  CronSyntax syntax;
  const char* after;  // UTC
  const char* want;   // UTC, or "never"
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it, a failure would show the raw bytes of the struct.
void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

void CheckZone(const char* zone) {
  const char* tz = std::getenv("TZ");
  // The null check comes first because building a std::string from a null pointer is undefined. A
  // failed assertion leaves only this function, so the calling test body still goes on.
  ASSERT_TRUE(tz && std::string(tz) == zone) << "registered without TZ=" << zone;
  // Loads the rules for TZ into the C library; localtime_r, unlike localtime, is not required to
  // do so itself.
  tzset();
}

void CheckNext(const NextCase& c) {
  auto s = ParseCron(c.spec, c.syntax);
  ASSERT_TRUE(s) << s.error().Text();
  // Comparing as text makes a failure show two readable UTC times, and lets "never" be an expected
  // value like any other.
  EXPECT_EQ(Show(s->Next(At(c.after))), c.want) << c.spec << " after " << c.after;
}

constexpr auto kStd = CronSyntax::kStandard;
constexpr auto kSec = CronSyntax::kOptionalSeconds;

// Each zone has a fixture class of its own, which gives it a separate suite name for the filter to
// select.
class Utc : public ::testing::TestWithParam<NextCase> {};
TEST_P(Utc, Next) {
  CheckZone("UTC");
  CheckNext(GetParam());
}
INSTANTIATE_TEST_SUITE_P(
    Fields, Utc,
    ::testing::Values(
        NextCase{"step_minutes", "*/15 * * * *", kStd, "2024-06-03T10:07:30Z", "2024-06-03T10:15:00Z"},
        NextCase{"exact_boundary_is_after", "*/15 * * * *", kStd, "2024-06-03T10:15:00Z", "2024-06-03T10:30:00Z"},
        NextCase{"hour_range_step_weekdays", "0 9-17/2 * * mon-fri", kStd, "2024-06-08T12:00:00Z",
                 "2024-06-10T09:00:00Z"},
        NextCase{"hour_range_step_same_day", "0 9-17/2 * * mon-fri", kStd, "2024-06-10T09:00:00Z",
                 "2024-06-10T11:00:00Z"},
        NextCase{"list_of_days", "0 0 1,15 * *", kStd, "2024-02-15T00:00:00Z", "2024-03-01T00:00:00Z"},
        NextCase{"leap_day", "0 0 29 2 *", kStd, "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
        NextCase{"never", "0 0 30 2 *", kStd, "2024-01-01T00:00:00Z", "never"},
        NextCase{"dom_or_dow_when_both_set", "0 0 13 * 5", kStd, "2024-06-01T00:00:00Z", "2024-06-07T00:00:00Z"},
        NextCase{"dom_and_dow_when_one_starred", "0 0 */2 * 6", kStd, "2024-06-01T00:00:00Z",
                 "2024-06-15T00:00:00Z"},
        NextCase{"names_case_insensitive", "0 0 * JAN,jul Sun", kStd, "2024-06-01T00:00:00Z",
                 "2024-07-07T00:00:00Z"},
        NextCase{"sunday_as_7", "0 0 * * 7", kStd, "2024-06-01T00:00:00Z", "2024-06-02T00:00:00Z"},
        NextCase{"from_value_step", "10/20 * * * *", kStd, "2024-06-01T00:30:00Z", "2024-06-01T00:50:00Z"},
        NextCase{"question_mark", "0 12 ? * ?", kStd, "2024-06-01T13:00:00Z", "2024-06-02T12:00:00Z"},
        NextCase{"year_end", "59 23 31 12 *", kStd, "2024-06-01T00:00:00Z", "2024-12-31T23:59:00Z"},
        NextCase{"yearly", "@yearly", kStd, "2024-06-01T00:00:00Z", "2025-01-01T00:00:00Z"},
        NextCase{"annually", "@annually", kSec, "2024-06-01T00:00:00Z", "2025-01-01T00:00:00Z"},
        NextCase{"monthly", "@monthly", kStd, "2024-06-01T00:00:00Z", "2024-07-01T00:00:00Z"},
        NextCase{"weekly_is_sunday", "@weekly", kStd, "2024-06-01T00:00:00Z", "2024-06-02T00:00:00Z"},
        NextCase{"daily", "@daily", kStd, "2024-06-01T10:00:00Z", "2024-06-02T00:00:00Z"},
        NextCase{"midnight", "@midnight", kSec, "2024-06-01T10:00:00Z", "2024-06-02T00:00:00Z"},
        NextCase{"hourly", "@hourly", kStd, "2024-06-01T10:00:00Z", "2024-06-01T11:00:00Z"},
        NextCase{"seconds_list", "5,35 * * * * *", kSec, "2024-06-01T10:00:05Z", "2024-06-01T10:00:35Z"},
        NextCase{"seconds_step", "*/10 * * * * *", kSec, "2024-06-01T10:00:59Z", "2024-06-01T10:01:00Z"},
        NextCase{"thirty_seconds", "*/30 * * * * *", kSec, "2024-06-01T10:00:00Z", "2024-06-01T10:00:30Z"},
        NextCase{"five_fields_with_optional_seconds", "*/5 * * * *", kSec, "2024-06-01T10:00:00Z",
                 "2024-06-01T10:05:00Z"},
        NextCase{"every_keeps_whole_seconds", "@every 1m30s", kStd, "2024-06-01T10:00:00Z", "2024-06-01T10:01:30Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UtcFraction, NextDropsTheFractionOfASecond) {
  CheckZone("UTC");
  auto s = ParseCron("*/10 * * * * *", kSec);
  ASSERT_TRUE(s);
  // At 09.999 the search must start from second 9 and give 10. Rounding up to 10 first would skip
  // that match and give 20.
  auto base = At("2024-06-01T10:00:09Z") + std::chrono::milliseconds(999);
  EXPECT_EQ(Show(s->Next(base)), "2024-06-01T10:00:10Z");
  auto every = ParseCron("@every 15s", kSec);
  ASSERT_TRUE(every);
  // Compares time points, not text, because Show prints whole seconds and would hide a leftover
  // 400 ms.
  EXPECT_EQ(every->Next(At("2024-06-01T10:00:00Z") + std::chrono::milliseconds(400)),
            At("2024-06-01T10:00:15Z"));
}

// Berlin: 2024-03-31 02:00 CET becomes 03:00 CEST (01:00 UTC); 2024-10-27 03:00 CEST
// becomes 02:00 CET (01:00 UTC), so 02:00-02:59 happens twice.
class Berlin : public ::testing::TestWithParam<NextCase> {};
TEST_P(Berlin, Next) {
  CheckZone("Europe/Berlin");
  CheckNext(GetParam());
}
// On 31 March 02:30 does not exist, so the run moves to 1 April, 00:30 UTC. On 27 October 02:30
// comes at 00:30 and again at 01:30 UTC: a fixed hour runs only at the first, so its next run is
// on the 28th, while a starred hour runs at both.
INSTANTIATE_TEST_SUITE_P(
    DaylightSaving, Berlin,
    ::testing::Values(
        NextCase{"skipped_local_time_does_not_run", "30 2 * * *", kStd, "2024-03-30T12:00:00Z",
                 "2024-04-01T00:30:00Z"},
        NextCase{"hourly_across_the_gap", "@hourly", kStd, "2024-03-31T00:30:00Z", "2024-03-31T01:00:00Z"},
        NextCase{"midnight_after_spring_change", "0 0 * * *", kStd, "2024-03-30T23:30:00Z",
                 "2024-03-31T22:00:00Z"},
        NextCase{"fixed_hour_first_occurrence", "30 2 * * *", kStd, "2024-10-26T12:00:00Z",
                 "2024-10-27T00:30:00Z"},
        NextCase{"fixed_hour_not_repeated", "30 2 * * *", kStd, "2024-10-27T00:30:00Z", "2024-10-28T01:30:00Z"},
        NextCase{"every_hour_runs_in_both", "0 30 * * * *", kSec, "2024-10-27T00:30:00Z",
                 "2024-10-27T01:30:00Z"},
        NextCase{"seconds_through_the_repeat", "*/10 * * * * *", kSec, "2024-10-27T00:59:55Z",
                 "2024-10-27T01:00:00Z"},
        NextCase{"daily_in_winter", "0 9 * * *", kStd, "2024-12-01T12:00:00Z", "2024-12-02T08:00:00Z"},
        NextCase{"daily_in_summer", "0 9 * * *", kStd, "2024-06-01T12:00:00Z", "2024-06-02T07:00:00Z"},
        NextCase{"every_counts_absolute_time", "@every 1h", kStd, "2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lord Howe moves by half an hour: 2024-04-07 02:00 LHDT (+11) becomes 01:30 LHST
// (+10:30); 2024-10-06 02:00 LHST becomes 02:30 LHDT.
class LordHowe : public ::testing::TestWithParam<NextCase> {};
TEST_P(LordHowe, Next) {
  CheckZone("Australia/Lord_Howe");
  CheckNext(GetParam());
}
// In October the clock jumps from 02:00 to 02:30, so the next full hour after 01:30 is 03:00,
// which is 16:00 UTC. In April 01:45 comes at 14:45 and at 15:15 UTC; the fixed time takes only
// the first, while the quarter hours go on at 15:00 UTC, when the clock shows 01:30 again.
INSTANTIATE_TEST_SUITE_P(
    HalfHourSaving, LordHowe,
    ::testing::Values(
        NextCase{"hourly_skips_the_missing_two", "@hourly", kStd, "2024-10-05T15:00:00Z", "2024-10-05T16:00:00Z"},
        NextCase{"fixed_time_first_occurrence", "0 45 1 * * *", kSec, "2024-04-06T12:00:00Z",
                 "2024-04-06T14:45:00Z"},
        NextCase{"fixed_time_not_repeated", "0 45 1 * * *", kSec, "2024-04-06T14:45:00Z", "2024-04-07T15:15:00Z"},
        NextCase{"quarter_hours_through_the_repeat", "*/15 * * * *", kStd, "2024-04-06T14:50:00Z",
                 "2024-04-06T15:00:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ordanix::runtime
