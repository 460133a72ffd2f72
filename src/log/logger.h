// The daemon's structured logger: one JSON object per line, written to a rotating
// file (and to standard output with log.log_stdout).
//
// Every module logs through L():
//   log::L().Info("[updateState] rule synced", log::String("rule", uuid), log::Int("n", n));
// Fields only borrow their texts for the duration of the call (build them in the
// call, not in an array of their own from temporaries). An entry below the
// configured level costs a level test and the building of its fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ordanix::log {

// Debug is -1, fatal 5; a lowest level below -1 lets every entry through, above 5 none.
enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

class Field {
 public:
  enum class Kind : uint8_t { Text, Int, Bool, Float, Duration };
  Kind kind = Kind::Text;
  std::string_view key;
  std::string_view text;
  int64_t integer = 0;  // also the duration in nanoseconds
  double number = 0;
  bool flag = false;
};

inline Field String(std::string_view key, std::string_view value) {
  Field f;
  f.key = key;
  f.text = value;
  return f;
}
inline Field Int(std::string_view key, int64_t value) {
  Field f;
  f.kind = Field::Kind::Int;
  f.key = key;
  f.integer = value;
  return f;
}
inline Field Bool(std::string_view key, bool value) {
  Field f;
  f.kind = Field::Kind::Bool;
  f.key = key;
  f.flag = value;
  return f;
}
inline Field Float(std::string_view key, double value) {
  Field f;
  f.kind = Field::Kind::Float;
  f.key = key;
  f.number = value;
  return f;
}
// Written as seconds with fractions.
inline Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  Field f;
  f.kind = Field::Kind::Duration;
  f.key = key;
  f.integer = value.count();
  return f;
}
// An error's text under `key` ("error" by convention).
inline Field Err(std::string_view key, const ordanix::Error& e) { return String(key, e.Text()); }
inline Field Err(const ordanix::Error& e) { return String("error", e.Text()); }

// Where and how a logger writes.
struct Rotation {
  std::string file;        // full path of the live file
  int64_t maxSizeMB = 128; // 0 or less: 128
  int64_t maxSizeBytes = 0; // tests only: when > 0, the limit in bytes instead of maxSizeMB
  int maxAgeDays = 15;
  int maxBackups = 30;
  bool compress = true;
  bool localTime = false;  // backup names in UTC
};

class Sink;  // the rotating file (log/rotating_file.h)

// The logger's core: the level filter, the line form and the destinations
// (standard output first when enabled, then the file).
struct Core {
  int lowest = 100;  // nothing passes
  bool json = true;
  bool toStdout = false;
  std::shared_ptr<Sink> file;
};

// newCore(level, rotatingFile, toStdout, json).
Core newCore(Level lowest, std::shared_ptr<Sink> rotatingFile, bool toStdout, bool json);

class Logger {
 public:
  // A logger that writes nowhere (before Init, and in tests that do not care).
  Logger();
  Logger(std::string serviceName, Core core);
  Logger(std::string serviceName, Level lowest, std::shared_ptr<Sink> file, bool toStdout, bool json)
      : Logger(std::move(serviceName), newCore(lowest, std::move(file), toStdout, json)) {}
  ~Logger();

  bool Enabled(Level level) const { return static_cast<int>(level) >= core_.lowest; }

  // Encodes and writes one entry (one write(2) per destination) when its level
  // passes. Fatal exits 1, DPanic and Panic abort after writing (development mode);
  // they end the process even when their level does not pass.
  void Write(Level level, std::string_view msg, std::span<const Field> fields) const;

  template <class... F>
  void Debug(std::string_view msg, const F&... fields) const { Emit(Level::Debug, msg, fields...); }
  template <class... F>
  void Info(std::string_view msg, const F&... fields) const { Emit(Level::Info, msg, fields...); }
  template <class... F>
  void Warn(std::string_view msg, const F&... fields) const { Emit(Level::Warn, msg, fields...); }
  template <class... F>
  void Error(std::string_view msg, const F&... fields) const { Emit(Level::Error, msg, fields...); }
  template <class... F>
  void DPanic(std::string_view msg, const F&... fields) const { Emit(Level::DPanic, msg, fields...); }
  template <class... F>
  void Panic(std::string_view msg, const F&... fields) const { Emit(Level::Panic, msg, fields...); }
  template <class... F>
  [[noreturn]] void Fatal(std::string_view msg, const F&... fields) const {
    Emit(Level::Fatal, msg, fields...);
    __builtin_unreachable();
  }

  // Nothing is buffered; Sync waits until pending backups are compressed and pruned.
  void Sync() const;

 private:
  template <class... F>
  void Emit(Level level, std::string_view msg, const F&... fields) const {
    if (!Enabled(level) && level < Level::DPanic) return;
    if constexpr (sizeof...(F) == 0) {
      Write(level, msg, {});
    } else {
      const Field arr[] = {fields...};
      Write(level, msg, arr);
    }
  }

  friend class Batch;
  // Encodes one entry at the end of `out` (the level is not tested).
  void Encode(std::string& out, Level level, std::string_view msg, std::span<const Field> fields) const;
  // Writes whole entries ending at the offsets `ends` of `text`, in order.
  void WriteEntries(std::string_view text, std::span<const size_t> ends) const;

  std::string serviceMember_;  // `,"serviceName":"..."`, ready to append (JSON only)
  Core core_;
};

// Entries of one level from one thread, written together: each is encoded with
// its own time as it is added, and they reach each destination in a few writes
// instead of one each (the scheduler's thousands of plan-table entries per
// wake-up). Other threads' entries may fall between two flushes, never inside an
// entry. Entries are written at Flush, whenever 64 KiB have gathered, and at the
// end of the batch; the thread must not log elsewhere in between. Entries at
// error level and above are written one by one, as Logger writes them.
class Batch {
 public:
  Batch(const Logger& logger, Level level);
  ~Batch() { Flush(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  bool Enabled() const { return on_; }
  template <class... F>
  void Add(std::string_view msg, const F&... fields) {
    if (!on_) return;
    if constexpr (sizeof...(F) == 0) {
      add(msg, {});
    } else {
      const Field arr[] = {fields...};
      add(msg, arr);
    }
  }
  void Flush();

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;
  void add(std::string_view msg, std::span<const Field> fields);

  const Logger& logger_;
  const Level level_;
  const bool on_;
  std::string text_;
  std::vector<std::size_t> ends_;
};

// NewLogger(serviceName, level, rotation, toStdout, json).
std::unique_ptr<Logger> NewLogger(std::string serviceName, Level lowest, const Rotation& rotation, bool toStdout,
                                  bool json);

// The lowest level written for a configured log.level: log.level - 1.
Level LevelFor(int configured);

// The daemon's logger; writes nowhere until Init() ran.
const Logger& L();

// Start-up of the logging module: the first read of the configuration, the
// "logPath:" and "logFile maxSize:" lines, the logger made from log.* settings.
void Init();

// Replaces the daemon's logger (tests).
void SetForTesting(std::unique_ptr<Logger> logger);

// Called after every entry at error level or above that a logger wrote, on the
// writing thread (the status page keeps the last few). It must not log. One tap
// for the process; null removes it.
using ErrorTap = void (*)(Level level, std::string_view msg, std::span<const Field> fields);
void SetErrorTap(ErrorTap tap);

}  // namespace ordanix::log
