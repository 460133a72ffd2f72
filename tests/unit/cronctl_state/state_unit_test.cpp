/*
 * Pins the exact texts the cron state code writes and reads: durations and times, JSON for node
 * and rule states, key columns, metric push URLs and the gauge exposition. Most tests are tables
 * of input and expected text, compared byte for byte because other programs read these forms. The
 * reading tests also check what is kept when the input is partly faulty, and a small set of
 * running rules is tested for claiming and releasing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/duration_text.h"
#include "base/json.h"
#include "cronctl/node_state.h"
#include "cronctl/push.h"
#include "cronctl/rule_state.h"

namespace ordanix::cronctl {
namespace {

using namespace std::chrono;

TEST(DurationText, Forms) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(812), "812µs"},
      {nanoseconds(812'500), "812.5µs"},
      {milliseconds(250), "250ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {nanoseconds(59'999'999'999), "59.999999999s"},
      {seconds(90), "1m30s"},
      {milliseconds(90'250), "1m30.25s"},
      {seconds(3600), "1h0m0s"},
      {hours(2) + seconds(5) + milliseconds(250), "2h0m5.25s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  // Below a second the largest fitting unit is used with a decimal fraction, so 812500 ns is
  // 812.5µs. From a minute up the smaller units are written even when zero, as in 1h0m0s. The
  // minimum value has no positive counterpart in 64 bits, so its magnitude cannot be had by plain
  // negation.
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.d.count();
}

TEST(TimeText, Rfc3339InUtc) {
  const system_clock::time_point base{seconds(1714557600)};  // 2024-05-01 10:00:00 UTC
  EXPECT_EQ(TimeText(base), "2024-05-01T10:00:00Z");
  EXPECT_EQ(TimeText(base + milliseconds(400)), "2024-05-01T10:00:00.4Z");
  EXPECT_EQ(TimeText(base + nanoseconds(1)), "2024-05-01T10:00:00.000000001Z");
  // Times before the epoch round down to the whole second: -0.5 s becomes second 59 of the
  // previous minute plus .5, not a negative fraction.
  EXPECT_EQ(TimeText(system_clock::time_point{} - milliseconds(500)), "1969-12-31T23:59:59.5Z");
}

TEST(NodeStateText, MembersInOrderWithNullDetail) {
  NodeState s;
  s.NodeUuid = "node-1";
  s.Status = "OFFLINE";
  s.UpdateTime = 1714557600;
  // Members left unset are still written, as null, 0 or an empty string, so the set of keys stays
  // the same.
  EXPECT_EQ(json::Write(s),
            R"({"biz_type":"nodes","node_uuid":"node-1","status":"OFFLINE","detail":null,"maintenance":0,)"
            R"("version":"","kernel_version":"","time":1714557600})");
}

TEST(IndexedRuleStateText, ClientsInAscendingByteOrder) {
  IndexedRuleState st;
  // Inserted out of order on purpose. Upper case sorts before lower case, and the two-byte é must
  // compare as unsigned bytes, or 0xc3 would count as negative and come first.
  for (const char* c : {"b", "B", "a", "\xc3\xa9", "A0"}) {
    st[c].WkUuid = "w";
  }
  auto text = json::Write(st);
  auto pos = [&](const std::string& key) { return text.find("\"" + key + "\":"); };
  EXPECT_LT(pos("A0"), pos("B"));
  EXPECT_LT(pos("B"), pos("a"));
  EXPECT_LT(pos("a"), pos("b"));
  EXPECT_LT(pos("b"), pos("\xc3\xa9"));  // bytes above 0x7f come last
  EXPECT_EQ(json::Write(IndexedRuleState{}), "{}");
}

TEST(ReadIndexedRuleState, PiecewiseReading) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::map<std::string, int64_t> rcTimes;  // the entries read, with their rc_time
  } cases[] = {
      {"whole", R"({"c1":{"rc_time":5,"status":"FINISH"},"c2":{"rc_time":7}})", true, {{"c1", 5}, {"c2", 7}}},
      {"bad member dropped, others kept", R"({"c1":{"rc_time":"x","status":"FINISH"},"c2":{"rc_time":7}})", false,
       {{"c1", 0}, {"c2", 7}}},
      {"fraction dropped", R"({"c1":{"rc_time":1.5},"c2":{"rc_time":3}})", false, {{"c1", 0}, {"c2", 3}}},
      {"entry not an object", R"({"c1":4,"c2":{"rc_time":3}})", false, {{"c1", 0}, {"c2", 3}}},
      {"keys matched without case", R"({"c1":{"RC_TIME":9}})", true, {{"c1", 9}}},
      {"repeated client: last wins", R"({"c1":{"rc_time":1},"c1":{"rc_time":2}})", true, {{"c1", 2}}},
      {"null", "null", true, {}},
      {"not JSON", "{oops", false, {}},
      {"an array", "[1,2]", false, {}},
  };
  for (const auto& c : cases) {
    IndexedRuleState st;
    auto r = ReadIndexedRuleState(c.text, st);
    // Success and content are judged apart: a faulty entry makes the result an error, yet the map
    // still holds everything readable. With rc_time "x", c1 stays at 0 and c2 keeps 7. A top-level
    // null is a valid empty state, but an array is an error.
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    std::map<std::string, int64_t> got;
    for (const auto& [k, v] : st) got[k] = v.RcTime;
    EXPECT_EQ(got, c.rcTimes) << c.name;
  }
  IndexedRuleState st;
  // The error comes from rc_time alone; status, which follows it in the same object, must still be
  // read.
  ASSERT_FALSE(ReadIndexedRuleState(R"({"c1":{"rc_time":"x","status":"FINISH","next_plan":null}})", st));
  EXPECT_EQ(st["c1"].Status, "FINISH");  // the good fields of a faulty entry stay
}

TEST(RuleKeyColumn, ByTableAndResourceType) {
  struct Case {
    int64_t type;
    const char* table;
    const char* column;
  } cases[] = {
      {0, "backup_rule", "task_uuid"},          {0, "recovery_rule", "task_uuid"},
      {0, "fsp_backup_rule", "rule_uuid"},      {0, "fsp_recovery_rule", "rule_uuid"},
      {1, "vp_backup_rule", "task_uuid"},       {1, "vp_rep_rule", "task_uuid"},
      {16, "bigdata_backup_rule", "rule_uuid"}, {16, "bigdata_recovery_rule", "rule_uuid"},
      {21, "container_backup_rule", "rule_uuid"},
  };
  // The type alone does not decide: under type 0, backup_rule is keyed by task_uuid but
  // fsp_backup_rule by rule_uuid.
  for (const auto& c : cases) EXPECT_EQ(RuleKeyColumn(c.type, c.table), c.column) << c.type << " " << c.table;
}

TEST(InFlightRules, TestAndInsertInOneStep) {
  InFlightRules set;
  EXPECT_TRUE(set.TryAdd("t1"));
  // The second add is refused while the first claim stands, so a caller learns from this one call
  // whether it owns the rule. Remove makes the uuid claimable again.
  EXPECT_FALSE(set.TryAdd("t1"));
  EXPECT_TRUE(set.Contains("t1"));
  set.Remove("t1");
  EXPECT_FALSE(set.Contains("t1"));
  EXPECT_TRUE(set.TryAdd("t1"));
}

TEST(PushURL, SchemeSlashAndLabelForms) {
  struct Case {
    const char* base;
    const char* job;
    const char* instance;
    const char* url;
  } cases[] = {
      {"127.0.0.1:9091", "CDC", "cc-1", "http://127.0.0.1:9091/metrics/job/CDC/instance/cc-1"},
      {"http://gw:9091/", "CDC", "cc-1", "http://gw:9091/metrics/job/CDC/instance/cc-1"},
      {"https://gw", "CDC", "cc-1", "https://gw/metrics/job/CDC/instance/cc-1"},
      {"gw", "a/b", "cc-1", "http://gw/metrics/job@base64/YS9i/instance/cc-1"},
      {"gw", "CDC", "", "http://gw/metrics/job/CDC/instance@base64/="},
      {"gw", "x/?>", "cc", "http://gw/metrics/job@base64/eC8_Pg==/instance/cc"},  // URL-safe alphabet
      {"gw", "my job", "c%d", "http://gw/metrics/job/my%20job/instance/c%25d"},
  };
  for (const auto& c : cases) EXPECT_EQ(PushURL(c.base, c.job, c.instance), c.url) << c.base << " " << c.job;
}

TEST(AllProcessNormal, Conditions) {
  struct Case {
    std::map<std::string, std::string> processes;
    bool normal;
  } cases[] = {
      {{}, false},
      {{{"a", "OK"}, {"b", "Ignore"}}, true},
      {{{"a", "ok"}}, true},
      {{{"a", "OK"}, {"b", "stopped"}}, false},
      {{{"a", ""}}, false},
  };
  // An empty map is not normal, so a node that reports no processes does not pass. Case is ignored
  // for OK, Ignore counts as good, and a single other status, even an empty one, fails the whole
  // map.
  for (const auto& c : cases) EXPECT_EQ(allProcessNormal(c.processes), c.normal) << c.processes.size();
}

TEST(HealthGauge, NamesCheckedAndLastValueWins) {
  // Names are checked when the gauge is made: blanks and hyphens are not allowed in Prometheus
  // names, and label names starting with two underscores are reserved.
  EXPECT_FALSE(HealthGauge::Make("bad name", "id"));
  EXPECT_FALSE(HealthGauge::Make("available", "bad-label"));
  EXPECT_FALSE(HealthGauge::Make("available", "__reserved"));
  auto g = HealthGauge::Make("available", "id");
  ASSERT_TRUE(g) << g.error().Text();
  (*g)->Set("n1", 0);
  (*g)->Set("n1", 1);
  (*g)->Set("n2", 0);
  // n1 was set to 0 and then 1, and the text must show the later value.
  auto text = (*g)->Text();
  EXPECT_NE(text.find("available{id=\"n1\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("available{id=\"n2\"} 0"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE available gauge"), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP available 1 when the active node, database or stream rule"), std::string::npos) << text;
}

}  // namespace
}  // namespace ordanix::cronctl
