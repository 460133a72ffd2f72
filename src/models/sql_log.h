// The SQL log of the data-access layer: db.log with db.show_sql, else standard
// output for the layer's own messages. One line per entry:
//
//   [models] [info]  2006/01/02 15:04:05.000000 [SQL] SELECT ... [a b] - 1.2ms
//
// Levels follow db.log_level: 0 debug, 1 info, 2 warning, 3 error, 4 off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/sql_driver.h"

namespace ordanix::models {

enum class SqlLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Off = 4 };

class SqlLog {
 public:
  // Writes to the file descriptor `fd`, which it closes when `owned`.
  SqlLog(int fd, bool owned);
  ~SqlLog();
  SqlLog(const SqlLog&) = delete;
  SqlLog& operator=(const SqlLog&) = delete;

  // Standard output, lowest level info.
  static std::shared_ptr<SqlLog> Stdout();
  // Makes the directory of `path` (0777 before the umask) and creates or empties
  // the file (0666 before the umask); lowest level debug.
  static Result<std::shared_ptr<SqlLog>> Create(const std::string& path);

  void SetLevel(int64_t dbLogLevel);
  bool Enabled(SqlLevel level) const;

  void Write(SqlLevel level, std::string_view message) const;
  // "[SQL]%s %s %v - %v": empty session marker, statement, arguments, duration.
  void Statement(std::string_view query, const Args& args, std::chrono::nanoseconds took) const;

 private:
  int fd_;
  bool owned_;
  std::atomic<int> level_{static_cast<int>(SqlLevel::Debug)};
};

// The tag in front of every line.
inline constexpr std::string_view kSqlLogTag = "[models]";

// A duration in its shortest unit: "850ns", "12.5µs", "1.234567ms", "1.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Arguments as a bracketed list of their values: "[a b <nil>]".
std::string FormatArgs(const Args& args);
// The local time as 2006/01/02 15:04:05.000000.
std::string LocalMicroTime(std::chrono::system_clock::time_point t);

}  // namespace ordanix::models
