// Writing of the SQL log; each entry is one write(2), so engines that share
// db.log (each with its own descriptor, opened for appending) never interleave
// within a line.
#include "models/sql_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace ordanix::models {
namespace {

// Formats SQL log entries as text and writes them to a descriptor that the log either owns or
// borrows. Statement builds its message from FormatArgs and FormatDuration and passes it to Write,
// which adds the tags and the local time. The level is one atomic number that Enabled compares
// against, so it can change while other threads write.
std::string_view LevelTag(SqlLevel level) {
  switch (level) {
    case SqlLevel::Debug: return "[debug]";
    case SqlLevel::Info: return "[info] ";
    case SqlLevel::Warn: return "[warn] ";
    default: return "[error]";
  }
}

// Makes every missing directory of `dir` with mode 0777 (before the umask).
Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Parents come first: for /a/b/c with only /a present, the recursion stops at /a, then /a/b and
  // /a/b/c are made on the way back. A bare file name has an empty parent and needs nothing.
  if (auto s = MakeDirs(dir.parent_path()); !s) return s;
  // EEXIST counts as success because another process may make the directory between the check and
  // this call.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir " + dir.string(), errno));
  }
  return {};
}

// A whole part and a fraction of `digits` places, trailing zeros dropped.
std::string Fraction(int64_t whole, int64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  // The padding keeps the leading zeros of the fraction: 1050 ns arrives as whole 1 and fraction
  // 50 of 3 digits, becomes "050" and ends as "1.05".
  std::string f = fmt::format("{:0{}d}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

SqlLog::SqlLog(int fd, bool owned) : fd_(fd), owned_(owned) {}

SqlLog::~SqlLog() {
  if (owned_) ::close(fd_);
}

std::shared_ptr<SqlLog> SqlLog::Stdout() {
  auto log = std::make_shared<SqlLog>(STDOUT_FILENO, false);
  log->SetLevel(static_cast<int>(SqlLevel::Info));
  return log;
}

Result<std::shared_ptr<SqlLog>> SqlLog::Create(const std::string& path) {
  if (auto s = MakeDirs(std::filesystem::path(path).parent_path()); !s) return Fail(s.error());
  int fd;
  do {
    // O_APPEND puts each write at the current end of the file, also after another engine has
    // emptied it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return std::make_shared<SqlLog>(fd, true);
}

void SqlLog::SetLevel(int64_t dbLogLevel) {
  // Values out of range go to the nearest end: -1 logs everything, 9 turns the log off.
  level_.store(static_cast<int>(std::clamp<int64_t>(dbLogLevel, 0, 4)), std::memory_order_relaxed);
}

bool SqlLog::Enabled(SqlLevel level) const {
  int lowest = level_.load(std::memory_order_relaxed);
  // The test against Off is needed because an entry of level Off would otherwise pass at the
  // lowest level Off.
  return lowest < static_cast<int>(SqlLevel::Off) && static_cast<int>(level) >= lowest;
}

void SqlLog::Write(SqlLevel level, std::string_view message) const {
  if (!Enabled(level)) return;
  std::string line =
      fmt::format("{} {} {} {}\n", kSqlLogTag, LevelTag(level), LocalMicroTime(std::chrono::system_clock::now()), message);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A short write leaves a rest, which the next round sends.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SqlLog::Statement(std::string_view query, const Args& args, std::chrono::nanoseconds took) const {
  // Write checks the level again; this early test saves formatting the arguments of a statement
  // that is not logged.
  if (!Enabled(SqlLevel::Info)) return;
  Write(SqlLevel::Info, fmt::format("[SQL]{} {} {} - {}", "", query, FormatArgs(args), FormatDuration(took)));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + Fraction(u / 1000000, u % 1000000, 6) + "ms";
  // Seconds and up: 1h2m3.5s
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Minutes appear from 60 seconds on, even when they are zero: 3600.5 s gives "1h0m0.5s".
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += Fraction(static_cast<int64_t>(secs % 60), static_cast<int64_t>(frac), 9) + "s";
  return out;
}

std::string FormatArgs(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i] ? *args[i] : "<nil>";
  }
  out += ']';
  return out;
}

std::string LocalMicroTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
}

}  // namespace ordanix::models
