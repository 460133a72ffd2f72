// What the cron controller's tests share: the console stand-in copied into a
// temporary tree, its run records, the daemon's log captured into a file, and a
// search path holding the real php.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace ordanix::cronctl::itest {

// Empty when php-cli is there, else why not.
std::string PhpMissing();

#define ORDANIX_REQUIRE_PHP()                                                 \
  do {                                                                        \
    if (auto why_ = ::ordanix::cronctl::itest::PhpMissing(); !why_.empty()) { \
      if (std::getenv("CI")) FAIL() << why_;                                  \
      GTEST_SKIP() << why_;                                                   \
    }                                                                         \
  } while (0)

// <root>/<console>/wwwroot/app/cron/index.php and <root>/<console>/webapi/artisan;
// `console` may hold blanks and quotes.
class ConsoleTree {
 public:
  explicit ConsoleTree(const std::string& console = "console");
  std::string Root() const { return dir_.Path(); }
  const std::string& EndpointDir() const { return endpoint_; }
  const std::string& WebapiDir() const { return webapi_; }
  const std::string& RecordFile() const { return record_; }
  // A directory holding only a link named php to the real interpreter.
  const std::string& PhpDir() const { return phpDir_; }

  std::vector<nlohmann::json> Records() const;
  // Waits until `done` holds for the records; false after `timeout`.
  bool WaitRecords(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                   std::chrono::milliseconds timeout) const;

  // cron.* for this tree; the record file and switches reach the stand-in
  // through the daemon's environment (see Env).
  void Apply(config::Config& c) const;

 private:
  testing::TempDir dir_;
  std::string endpoint_, webapi_, record_, phpDir_;
};

// Sets (or with an empty value removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

using testsupport::LogCapture;

// One recorded run of a PHP job, keyed by its lock key: the cc_uuid of "index"
// (and of "reset_abnormal_progress"), the tenant ID of the framework's scheduler.
struct RecordedRun {
  std::string key, daemon;
  double start = 0, end = 0;
};

// The runs of one script ("index.php" or "artisan"), by lock key; overlaps of one
// key's runs (a run starting before the previous one ended); slots (key,
// start / 10 s) and how often each ran; the daemons seen.
struct RunTally {
  std::map<std::string, std::vector<RecordedRun>> byKey;
  std::map<std::pair<std::string, int64_t>, int> slots;
  int overlaps = 0;
  std::set<std::string> daemons;

  int RunsIn(const std::string& key, int64_t slot) const;
};
RunTally TallyRuns(const std::vector<nlohmann::json>& records, const std::string& script = "index.php");

// A log entry's "time" (2024-03-05T14:07:09.123+0800, or ...Z) as seconds since
// 1970; NaN when it does not parse.
double LogTime(const std::string& text);

}  // namespace ordanix::cronctl::itest
