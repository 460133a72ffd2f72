// The daemon's own metrics: every family's name, type and labels, what each
// update moves, the histograms' buckets, the cap on open label values, exact
// counts under concurrent updates, and promtool's lint of the exposition.
#include "telemetry/own_metrics.h"

#include <gtest/gtest.h>

#include <prometheus/collectable.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "config/reload_metrics.h"
#include "cronctl/own_metrics.h"
#include "redis/lock_metrics.h"
#include "rpcs/call_metrics.h"
#include "support/server_process.h"
#include "telemetry/metrics_registry.h"
#include "unit/metric/exposition.h"

namespace ordanix::telemetry {
namespace {

using namespace std::chrono_literals;
// The sections of the modules that count.
using config::CountConfigReload;
using cronctl::AddTenantsRunning;
using cronctl::CountPhpRun;
using cronctl::CountPhpStartFailure;
using cronctl::CountPush;
using cronctl::CountRuleStateWrite;
using cronctl::CountStateJob;
using cronctl::ObserveStateJobLateness;
using cronctl::PhpRunOutcome;
using cronctl::StateJobOutcome;
using redis::CountLock;
using redis::LockBackend;
using redis::LockOutcome;
using rpcs::Label;
using rpcs::ObserveRpcCall;
using rpcs::RpcOutcome;
using rpcs::RpcOutcomeOf;
using metric::testing::Exposition;
using metric::testing::ParseExposition;

// Renders the process-wide metrics to text and parses that text back, so the tests check what a
// scraper would read. The counts outlive a single test, which is why the tests below compare two
// scrapes instead of expecting absolute values.
Exposition Scrape() { return ParseExposition(TextExposition(MergeFamilies(OwnMetrics()->Collect()))); }

// A missing sample is a non-fatal failure and reads as -1, so the test goes on and reports its
// other mismatches too. Use it for series that must exist already; where a series may be new, the
// tests read the older scrape with value_or(0) instead.
double Value(const Exposition& e, const std::string& key) {
  auto v = e.Get(key);
  EXPECT_TRUE(v.has_value()) << "no sample " << key;
  return v.value_or(-1);
}

// Goes through a fresh Registry and its own exposition instead of Scrape, which covers the
// registration as well. The check asks for presence and not for a value, so it holds whatever ran
// earlier in the process.
TEST(OwnMetrics, OnTheDaemonsRegistryWithZerosBeforeAnyEvent) {
  // Fixed label sets are there from the start, so that a rate sees the first event.
  Registry daemons(/*withProcessMetrics=*/true);
  ASSERT_TRUE(RegisterOwnMetrics(daemons));
  const auto e = ParseExposition(daemons.Exposition());
  // The families labelled by cron_job or method are left out: their label values are open, and the
  // tests that need them make an update first. The lateness histogram is represented by its _count
  // sample.
  for (const char* key : {
           "ordanix_state_jobs_total{outcome=\"ran\"}",
           "ordanix_state_jobs_total{outcome=\"skipped_offline\"}",
           "ordanix_state_jobs_total{outcome=\"skipped_running\"}",
           "ordanix_state_jobs_total{outcome=\"skipped_lock\"}",
           "ordanix_state_jobs_total{outcome=\"lock_failed\"}",
           "ordanix_state_jobs_total{outcome=\"canceled\"}",
           "ordanix_state_job_start_lateness_seconds_count",
           "ordanix_rule_state_writes_total",
           "ordanix_rule_state_write_failures_total",
           "ordanix_lock_acquisitions_total{backend=\"redis\",outcome=\"acquired\"}",
           "ordanix_lock_acquisitions_total{backend=\"redlock\",outcome=\"canceled\"}",
           "ordanix_pushes_total{outcome=\"ok\"}",
           "ordanix_pushes_total{outcome=\"failed\"}",
           "ordanix_config_reloads_total",
           "ordanix_config_reload_failures_total",
           "ordanix_tenants_running",
       }) {
    EXPECT_TRUE(e.Get(key).has_value()) << key;
  }
}

TEST(OwnMetrics, FamiliesHaveTheirTypes) {
  // The type map is compared as a whole further down, so the families with open labels get a
  // series here. That way the test does not depend on another one having run before it.
  CountPhpRun("index", PhpRunOutcome::kRan, 1s);
  ObserveRpcCall("node.ping", RpcOutcome::kOk, 1ms);
  const auto e = Scrape();
  const std::map<std::string, std::string> want = {
      {"ordanix_php_runs_total", "counter"},
      {"ordanix_php_run_duration_seconds", "histogram"},
      {"ordanix_state_jobs_total", "counter"},
      {"ordanix_state_job_start_lateness_seconds", "histogram"},
      {"ordanix_rule_state_writes_total", "counter"},
      {"ordanix_rule_state_write_failures_total", "counter"},
      {"ordanix_rpc_calls_total", "counter"},
      {"ordanix_rpc_call_duration_seconds", "histogram"},
      {"ordanix_lock_acquisitions_total", "counter"},
      {"ordanix_pushes_total", "counter"},
      {"ordanix_config_reloads_total", "counter"},
      {"ordanix_config_reload_failures_total", "counter"},
      {"ordanix_tenants_running", "gauge"},
      {"ordanix_php_runs_in_progress", "gauge"},
      {"ordanix_php_run_oldest_seconds", "gauge"},
  };
  // Equality of the whole map fails on a missing family, a changed type and an extra family alike,
  // so a new metric has to be added to the list above.
  EXPECT_EQ(e.type, want);
  // at() throws when a family has no help entry, so a missing help text fails the test just as an
  // empty one does.
  for (const auto& [name, type] : want) EXPECT_FALSE(e.help.at(name).empty()) << name;
}

// Each update moves exactly its own sample by the amount shown, and no other
// sample of the families (histogram series aside, checked below).
TEST(OwnMetrics, EachUpdateMovesItsSample) {
  // One update with the differences it must cause, keyed by the full sample name with its labels.
  // A sample that is not listed in moves is expected to stand still.
  struct Case {
    std::function<void()> update;
    std::map<std::string, double> moves;
  };
  // The cases run in order on the same counters, and since differences are checked, a key may
  // return: both kFailed and CountPhpStartFailure expect 1 on index/failed. Durations are expected
  // in seconds, so 500ms moves the sum by 0.5. The 0ms call lists no _sum because it adds nothing
  // there. The two AddTenantsRunning cases cancel out, +3 and then -3, and leave the gauge where
  // it was.
  const std::vector<Case> cases = {
      {[] { CountPhpRun("index", PhpRunOutcome::kRan, 2s); },
       {{"ordanix_php_runs_total{cron_job=\"index\",outcome=\"ran\"}", 1},
        {"ordanix_php_run_duration_seconds_count{cron_job=\"index\"}", 1},
        {"ordanix_php_run_duration_seconds_sum{cron_job=\"index\"}", 2}}},
      {[] { CountPhpRun("index", PhpRunOutcome::kFailed, 500ms); },
       {{"ordanix_php_runs_total{cron_job=\"index\",outcome=\"failed\"}", 1},
        {"ordanix_php_run_duration_seconds_count{cron_job=\"index\"}", 1},
        {"ordanix_php_run_duration_seconds_sum{cron_job=\"index\"}", 0.5}}},
      // A skipped run started no php: no duration.
      {[] { CountPhpRun("artisan_schedule", PhpRunOutcome::kSkippedLock, 9s); },
       {{"ordanix_php_runs_total{cron_job=\"artisan_schedule\",outcome=\"skipped_lock\"}", 1}}},
      {[] { CountPhpRun("index", PhpRunOutcome::kSkippedEntry); },
       {{"ordanix_php_runs_total{cron_job=\"index\",outcome=\"skipped_entry\"}", 1}}},
      {[] { CountPhpRun("index", PhpRunOutcome::kSkippedDisk); },
       {{"ordanix_php_runs_total{cron_job=\"index\",outcome=\"skipped_disk\"}", 1}}},
      {[] { CountPhpRun("index", PhpRunOutcome::kSkippedLimit); },
       {{"ordanix_php_runs_total{cron_job=\"index\",outcome=\"skipped_limit\"}", 1}}},
      // php could not be started: failed, no duration.
      {[] { CountPhpStartFailure("index"); }, {{"ordanix_php_runs_total{cron_job=\"index\",outcome=\"failed\"}", 1}}},
      {[] { CountStateJob(StateJobOutcome::kRan); }, {{"ordanix_state_jobs_total{outcome=\"ran\"}", 1}}},
      {[] { CountStateJob(StateJobOutcome::kSkippedOffline); },
       {{"ordanix_state_jobs_total{outcome=\"skipped_offline\"}", 1}}},
      {[] { CountStateJob(StateJobOutcome::kSkippedRunning); },
       {{"ordanix_state_jobs_total{outcome=\"skipped_running\"}", 1}}},
      {[] { CountStateJob(StateJobOutcome::kSkippedLock); },
       {{"ordanix_state_jobs_total{outcome=\"skipped_lock\"}", 1}}},
      {[] { CountStateJob(StateJobOutcome::kLockFailed); },
       {{"ordanix_state_jobs_total{outcome=\"lock_failed\"}", 1}}},
      {[] { CountStateJob(StateJobOutcome::kCanceled); }, {{"ordanix_state_jobs_total{outcome=\"canceled\"}", 1}}},
      {[] { ObserveStateJobLateness(30ms); },
       {{"ordanix_state_job_start_lateness_seconds_count", 1},
        {"ordanix_state_job_start_lateness_seconds_sum", 0.03}}},
      {[] { CountRuleStateWrite(true); }, {{"ordanix_rule_state_writes_total", 1}}},
      {[] { CountRuleStateWrite(false); },
       {{"ordanix_rule_state_writes_total", 1}, {"ordanix_rule_state_write_failures_total", 1}}},
      {[] { ObserveRpcCall("IA.RPC_NODE_STATUS", RpcOutcome::kTimeout, 250ms); },
       {{"ordanix_rpc_calls_total{method=\"IA.RPC_NODE_STATUS\",outcome=\"timeout\"}", 1},
        {"ordanix_rpc_call_duration_seconds_count{method=\"IA.RPC_NODE_STATUS\"}", 1},
        {"ordanix_rpc_call_duration_seconds_sum{method=\"IA.RPC_NODE_STATUS\"}", 0.25}}},
      {[] { ObserveRpcCall("IA.RPC_NODE_STATUS", RpcOutcome::kError, 0ms); },
       {{"ordanix_rpc_calls_total{method=\"IA.RPC_NODE_STATUS\",outcome=\"error\"}", 1},
        {"ordanix_rpc_call_duration_seconds_count{method=\"IA.RPC_NODE_STATUS\"}", 1}}},
      {[] { CountLock(LockBackend::kRedis, LockOutcome::kBusy); },
       {{"ordanix_lock_acquisitions_total{backend=\"redis\",outcome=\"busy\"}", 1}}},
      {[] { CountLock(LockBackend::kRedlock, LockOutcome::kError); },
       {{"ordanix_lock_acquisitions_total{backend=\"redlock\",outcome=\"error\"}", 1}}},
      {[] { CountLock(LockBackend::kRedlock, LockOutcome::kAcquired); },
       {{"ordanix_lock_acquisitions_total{backend=\"redlock\",outcome=\"acquired\"}", 1}}},
      {[] { CountPush(true); }, {{"ordanix_pushes_total{outcome=\"ok\"}", 1}}},
      {[] { CountPush(false); }, {{"ordanix_pushes_total{outcome=\"failed\"}", 1}}},
      {[] { CountConfigReload(true); }, {{"ordanix_config_reloads_total", 1}}},
      {[] { CountConfigReload(false); },
       {{"ordanix_config_reloads_total", 1}, {"ordanix_config_reload_failures_total", 1}}},
      {[] { AddTenantsRunning(3); }, {{"ordanix_tenants_running", 3}}},
      {[] { AddTenantsRunning(-3); }, {{"ordanix_tenants_running", -3}}},
  };
  // One observation moves the bucket of each bound at or above it, which would swell the table
  // above. The _sum and _count samples do not match the pattern and stay in the comparison.
  auto notBucket = [](const std::string& key) { return key.find("_bucket{") == std::string::npos; };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // The two scrapes enclose exactly one update. Anything else that counted between them would
    // show up as an unexpected move.
    const auto before = Scrape();
    cases[i].update();
    const auto after = Scrape();
    for (const auto& [key, value] : after.samples) {
      if (!notBucket(key)) continue;
      // A series made by this very update is absent from the first scrape and counts as 0 there,
      // so its first value of 1 is a move of 1.
      const double was = before.Get(key).value_or(0);
      auto it = cases[i].moves.find(key);
      // The default of 0 is what catches an update that also touches a neighbour, such as a
      // skipped php run that records a duration.
      const double want = it == cases[i].moves.end() ? 0 : it->second;
      // The sums are floating point, and a difference of two running totals need not be exactly
      // 0.03, hence the tolerance.
      EXPECT_NEAR(value - was, want, 1e-9) << key;
    }
    // The loop above visits just the samples that exist, so an expected key that never appeared
    // would go unnoticed without this check.
    for (const auto& [key, _] : cases[i].moves) EXPECT_TRUE(after.Get(key).has_value()) << key;
  }
}

TEST(OwnMetrics, HistogramBucketsAreCumulativeAndInclusive) {
  // The prefix stops inside the le label. delta appends a bound and the closing characters, and
  // the loop at the end uses the bare prefix to pick out this histogram's buckets.
  const std::string b = "ordanix_state_job_start_lateness_seconds_bucket{le=\"";
  const auto before = Scrape();
  // On a bound (inclusive), between bounds, early (counts as 0), past the last bound.
  ObserveStateJobLateness(10ms);
  ObserveStateJobLateness(11ms);
  ObserveStateJobLateness(-5s);
  ObserveStateJobLateness(31s);
  const auto after = Scrape();
  // Both sides go through Value, so a bound that no longer exists is reported as a missing sample
  // instead of passing quietly as -1 minus -1, which is 0.
  auto delta = [&](const std::string& le) { return Value(after, b + le + "\"}") - Value(before, b + le + "\"}"); };
  EXPECT_EQ(delta("0.001"), 1);  // the early one
  EXPECT_EQ(delta("0.005"), 1);
  // 10ms lies on the 0.01 bound and belongs to it, which makes 2 with the early one. 11ms joins at
  // 0.025 for 3, the count stays at 3 up to 30, and 31s appears in +Inf alone.
  EXPECT_EQ(delta("0.01"), 2);
  EXPECT_EQ(delta("0.025"), 3);
  EXPECT_EQ(delta("30"), 3);
  EXPECT_EQ(delta("+Inf"), 4);
  EXPECT_EQ(Value(after, "ordanix_state_job_start_lateness_seconds_count") -
                Value(before, "ordanix_state_job_start_lateness_seconds_count"),
            4);
  // The early start adds 0 to the sum: 0 + 0.010 + 0.011 + 31 = 31.021. Had the -5s gone in as it
  // is, the sum would have moved by 26.021.
  EXPECT_NEAR(Value(after, "ordanix_state_job_start_lateness_seconds_sum") -
                  Value(before, "ordanix_state_job_start_lateness_seconds_sum"),
              31.021, 1e-9);
  // Bounds ascend and the counts never fall along them.
  double last = -1;
  // The walk follows order because the keys do not sort as numbers: as text, "+Inf" comes before
  // "0.001". Absolute counts serve here, since earlier observations are cumulative as well.
  for (const auto& key : after.order) {
    if (key.rfind(b, 0) != 0) continue;
    EXPECT_GE(after.samples.at(key), last) << key;
    last = after.samples.at(key);
  }
}

TEST(OwnMetrics, ConcurrentUpdatesAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  const auto before = Scrape();
  {
    // The jthreads join when the vector is destroyed at the end of this block. The scrape after it
    // therefore sees the finished updates; without the block it would race with them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads already started are
      // still reading theirs.
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          CountStateJob(StateJobOutcome::kRan);
          ObserveStateJobLateness(1ms);
          // Half the threads on a method of their own: children made while others read.
          ObserveRpcCall(t % 2 ? "IA.RPC_DB_STATE" : "conc." + std::to_string(t), RpcOutcome::kOk, 1ms);
        }
      });
    }
    // Scrapes while the updates run must not disturb them.
    for (int i = 0; i < 20; ++i) (void)Scrape();
  }
  const auto after = Scrape();
  // 8 * 20000 = 160000, a whole number that a double holds exactly, so the comparisons below can
  // demand equality and a single lost update fails them.
  const double total = kThreads * kEach;
  // The older scrape may lack the IA.RPC_DB_STATE series, because this test can be the first to
  // use that method; it then counts from 0.
  auto delta = [&](const std::string& key) { return Value(after, key) - before.Get(key).value_or(0); };
  EXPECT_EQ(delta("ordanix_state_jobs_total{outcome=\"ran\"}"), total);
  EXPECT_EQ(delta("ordanix_state_job_start_lateness_seconds_count"), total);
  // 1ms lies on the lowest bound and bounds are inclusive, so this bucket must have received the
  // whole load.
  EXPECT_EQ(delta("ordanix_state_job_start_lateness_seconds_bucket{le=\"0.001\"}"), total);
  // The four odd threads share this method: 4 * 20000 = 80000. The even ones go to conc.0, conc.2,
  // conc.4 and conc.6.
  EXPECT_EQ(delta("ordanix_rpc_call_duration_seconds_count{method=\"IA.RPC_DB_STATE\"}"), total / 2);
}

TEST(OwnMetrics, RpcOutcomeFollowsTheErrorKind) {
  struct Case {
    Result<int> result;
    RpcOutcome want;
  };
  // A plain value is a success. Of the failures, the one of kind kTimeout keeps an outcome of its
  // own, while kUnavailable and a failure given no kind both come out as kError.
  const std::vector<Case> cases = {
      {7, RpcOutcome::kOk},
      {Fail("Post \"http://127.0.0.1:1\": deadline", ErrorKind::kTimeout), RpcOutcome::kTimeout},
      {Fail("connection refused", ErrorKind::kUnavailable), RpcOutcome::kError},
      {Fail("reply is array, not a string"), RpcOutcome::kError},
  };
  for (const auto& c : cases) EXPECT_EQ(RpcOutcomeOf(c.result), c.want) << Label(c.want);
}

TEST(OwnMetrics, PromtoolHasNoRemark) {
  // Every family present, the labelled ones included.
  CountPhpRun("index", PhpRunOutcome::kRan, 1s);
  ObserveRpcCall("node.ping", RpcOutcome::kOk, 1ms);
  // Our families are linted alone first, so that the output can be required to be empty without
  // remarks on the process metrics getting in the way.
  const std::string own = TextExposition(MergeFamilies(OwnMetrics()->Collect()));
  auto check = metric::testing::PromtoolCheck(own);
  if (!check.ran) ORDANIX_SKIP_IF_MISSING(std::optional<std::string>("promtool is not installed"));
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(check.output, "") << own;

  // On the whole registry, no remark names one of ours.
  Registry daemons(/*withProcessMetrics=*/true);
  // This registry also carries the process metrics, which promtool may remark on. The exit code is
  // therefore not checked, and a line of output fails the test just when it contains our prefix.
  ASSERT_TRUE(RegisterOwnMetrics(daemons));
  auto whole = metric::testing::PromtoolCheck(daemons.Exposition());
  std::istringstream in(whole.output);
  for (std::string line; std::getline(in, line);) EXPECT_EQ(line.find("ordanix_"), std::string::npos) << line;
}

// Last: it fills the method label up to its cap for the rest of the process.
TEST(OwnMetrics, OpenLabelValuesAreCapped) {
  // This has to come before the loop: the method needs a series of its own while there is still
  // room, for the last check of the test.
  ObserveRpcCall("node.ping", RpcOutcome::kOk, 1ms);
  // Fill the method label past its cap: the extra methods share "other".
  for (size_t i = 0; i < kMaxLabelValues + 5; ++i) {
    // Methods from earlier tests already take up part of the room, so fewer of these get their own
    // series in a full run. Even when the test runs alone, node.ping and these names together
    // exceed the cap by 6.
    ObserveRpcCall("cap.method" + std::to_string(i), RpcOutcome::kOk, 1ms);
  }
  const auto e = Scrape();
  std::set<std::string> methods;
  for (const auto& key : e.WithPrefix("ordanix_rpc_calls_total{")) {
    // 8 is the length of method=" with its quote, so the substring runs from the first character
    // of the value up to the closing quote. The set merges methods that have several outcomes,
    // such as IA.RPC_NODE_STATUS with timeout and error.
    const auto at = key.find("method=\"") + 8;
    methods.insert(key.substr(at, key.find('"', at) - at));
  }
  // The cap counts the methods with a series of their own; "other" comes on top of it.
  EXPECT_EQ(methods.size(), kMaxLabelValues + 1);
  EXPECT_TRUE(methods.count(std::string(kOtherLabel)));
  // A lower bound, because the number of calls that end up in "other" depends on how many methods
  // earlier tests have used.
  EXPECT_GE(Value(e, "ordanix_rpc_calls_total{method=\"other\",outcome=\"ok\"}"), 1);
  // A method seen before the cap was reached keeps its own series.
  ObserveRpcCall("node.ping", RpcOutcome::kOk, 1ms);
  // e was scraped before the update just above, so this is still the old count although it is read
  // afterwards.
  const double was = Value(e, "ordanix_rpc_calls_total{method=\"node.ping\",outcome=\"ok\"}");
  EXPECT_EQ(Value(Scrape(), "ordanix_rpc_calls_total{method=\"node.ping\",outcome=\"ok\"}"), was + 1);
}

}  // namespace
}  // namespace ordanix::telemetry
