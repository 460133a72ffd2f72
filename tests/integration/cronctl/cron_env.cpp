/*
 * Builds a throwaway console tree from the fixtures, then reads back what its PHP jobs recorded.
 * The scripts append to one JSON-lines file, which is read afresh on every poll, so a test can
 * wait for a condition on the records while jobs still run. The tally then groups those records by
 * lock key and ten-second slot to show missed, repeated or overlapping runs. Environment changes
 * last for a scope, and log times become epoch seconds so that they compare with the recorded
 * starts.
 */
#include "integration/cronctl/cron_env.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/logger.h"
#include "support/json_lines.h"

namespace ordanix::cronctl::itest {

namespace fs = std::filesystem;

namespace {

// ORDANIX_SOURCE_DIR, when set, wins over the path compiled in.
std::string fixtureDir() {
  const char* dir = std::getenv("ORDANIX_SOURCE_DIR");
  return std::string(dir ? dir : ORDANIX_TEST_SOURCE_DIR) + "/tests/fixtures/console";
}

}  // namespace

std::string PhpMissing() {
  if (::access("/usr/bin/php", X_OK) != 0) return "php-cli is not installed (/usr/bin/php)";
  return "";
}

ConsoleTree::ConsoleTree(const std::string& console) {
  const fs::path root = fs::path(dir_.Path()) / console;
  endpoint_ = (root / "wwwroot/app/cron").string();
  webapi_ = (root / "webapi").string();
  fs::create_directories(endpoint_);
  fs::create_directories(webapi_);
  const fs::path src = fixtureDir();
  fs::copy_file(src / "wwwroot/app/cron/index.php", fs::path(endpoint_) / "index.php");
  fs::copy_file(src / "wwwroot/app/cron/record.php", fs::path(endpoint_) / "record.php");
  fs::copy_file(src / "webapi/artisan", fs::path(webapi_) / "artisan");
  record_ = dir_.Path() + "/records.jsonl";
  phpDir_ = dir_.Path() + "/phpbin";
  fs::create_directories(phpDir_);
  // The directory holds this link alone, so putting it on a search path exposes php and no other
  // program.
  fs::create_symlink("/usr/bin/php", fs::path(phpDir_) / "php");
}

std::vector<nlohmann::json> ConsoleTree::Records() const { return testsupport::JsonLines(testing::ReadFile(record_)); }

// The condition is tested before the clock, so it is checked at least once even with a zero
// timeout.
bool ConsoleTree::WaitRecords(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                              std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(Records())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void ConsoleTree::Apply(config::Config& c) const {
  c.Cron.Path = phpDir_;
  c.Cron.EndpointDir = endpoint_;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // had_ is kept apart from old_ so that a variable that was set but empty is restored as empty
  // rather than removed.
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  if (value.empty()) {
    ::unsetenv(name_.c_str());
  } else {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

int RunTally::RunsIn(const std::string& key, int64_t slot) const {
  auto it = slots.find({key, slot});
  return it == slots.end() ? 0 : it->second;
}

RunTally TallyRuns(const std::vector<nlohmann::json>& records, const std::string& script) {
  RunTally t;
  for (const auto& r : records) {
    if (r.value("script", "") != script) continue;
    const auto& argv = r["argv"];
    // index.php: cron <job> cc_uuid <key>; artisan: tenancy:run schedule:run --tenant=<key>
    std::string key;
    if (script == "artisan") {
      key = argv.at(2).get<std::string>();
      // "--tenant=2" becomes "2"; without an equals sign npos + 1 wraps to 0 and the whole
      // argument stays as the key.
      key = key.substr(key.find('=') + 1);
    } else {
      key = argv.at(3).get<std::string>();
    }
    RecordedRun run{key, r["daemon"].get<std::string>(), r["start"].get<double>(), r["end"].get<double>()};
    t.daemons.insert(run.daemon);
    ++t.slots[{run.key, static_cast<int64_t>(std::floor(run.start / 10.0))}];
    t.byKey[run.key].push_back(run);
  }
  for (auto& [key, runs] : t.byKey) {
    // Neighbours can be compared only once sorted by start. Runs of 10.0-10.4 and 10.3-10.6 count
    // as one overlap; a start exactly at the previous end does not count.
    std::sort(runs.begin(), runs.end(), [](const RecordedRun& a, const RecordedRun& b) { return a.start < b.start; });
    for (size_t i = 1; i < runs.size(); ++i) {
      if (runs[i].start < runs[i - 1].end) ++t.overlaps;
    }
  }
  return t;
}

double LogTime(const std::string& text) {
  std::tm tm{};
  int ms = 0;
  char zone[8] = {};
  // All eight fields must convert, the zone included; the width of 7 leaves room for the
  // terminator in zone.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d%7s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms, zone) != 8) {
    return std::nan("");
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  double offset = 0;
  if (zone[0] == '+' || zone[0] == '-') {
    int hhmm = std::atoi(zone + 1);
    // "+0530" gives 5 * 3600 + 30 * 60 = 19800 s.
    offset = (hhmm / 100) * 3600 + (hhmm % 100) * 60;
    if (zone[0] == '-') offset = -offset;
  } else if (zone[0] != 'Z') {
    return std::nan("");
  }
  // timegm reads the fields as UTC whatever the local zone, so the offset is subtracted:
  // 14:07:09.123+0800 becomes 06:07:09.123 UTC.
  return static_cast<double>(::timegm(&tm)) - offset + ms / 1000.0;
}

}  // namespace ordanix::cronctl::itest
