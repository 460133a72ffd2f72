// The daemon's log at debug level, as JSON lines in a file of its own, for the
// scope of the object.
//
//   testsupport::LogCapture log;
//   ... code that logs ...
//   EXPECT_TRUE(log.WaitMsg("[updateState] ...", 1, std::chrono::seconds(5)));
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/process.h"

namespace ordanix::testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<nlohmann::json> Entries() const;
  std::vector<nlohmann::json> WithMsg(const std::string& msg) const;
  // Waits until `count` entries with `msg` are in; false at the time-out.
  bool WaitMsg(const std::string& msg, std::size_t count, std::chrono::milliseconds timeout) const;
  const std::string& File() const { return file_; }

 private:
  testing::TempDir dir_;
  std::string file_;
};

}  // namespace ordanix::testsupport
