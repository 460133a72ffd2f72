// The size-rotating log file: appends whole entries with one write each, renames
// the file to a UTC-stamped backup when an entry would take it past its limit,
// then compresses and prunes backups on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace ordanix::log {

class Sink {
 public:
  explicit Sink(const Rotation& rotation);
  ~Sink();  // finishes pending compression
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Appends one entry. Failures are swallowed: logging never fails its caller.
  void Write(std::string_view entry);
  // Appends whole entries, in order: the ones that end at the offsets `ends` of
  // `text`. Runs of entries that fit go out in one write each.
  void WriteEntries(std::string_view text, std::span<const size_t> ends);

  // Waits until every backup made so far is compressed and pruning is done.
  void WaitIdle();

  int64_t MaxBytes() const { return maxBytes_; }

 private:
  bool OpenExistingOrNew(size_t entryLen);  // with fileLock_ held exclusively
  bool Rotate();                            // with fileLock_ held exclusively
  bool OpenNew();                           // with fileLock_ held exclusively
  std::string BackupName(std::chrono::system_clock::time_point t) const;

  void RequestMill();
  void MillLoop();
  void MillOnce();

  const std::string path_;
  const std::string dir_;
  const std::string prefix_;  // base name without extension, plus "-"
  const std::string ext_;
  const int64_t maxBytes_;
  const int maxAgeDays_;
  const int maxBackups_;
  const bool compress_;
  const bool localTime_;

  // Appends hold it shared: the kernel orders O_APPEND writes and keeps each one
  // whole. Opening and rotation hold it exclusively, so no append sees a closed fd.
  std::shared_mutex fileLock_;
  int fd_ = -1;                     // changed only under the exclusive lock
  uint64_t generation_ = 0;         // counts opens and rotations (exclusive lock)
  // Stamp of the newest backup name used or found (exclusive lock); the next
  // name is later than it.
  std::chrono::system_clock::time_point lastStamp_{};
  std::atomic<int64_t> size_{0};    // bytes written or reserved in the live file

  std::mutex millLock_;  // guards the mill's request counters and its thread
  std::condition_variable millWake_;
  std::condition_variable millDone_;
  uint64_t millRequested_ = 0;
  uint64_t millFinished_ = 0;
  bool millStop_ = false;
  std::thread mill_;
};

namespace rotation {

// Backups of `prefix`+stamp+`ext` (plain or ".gz") in `dir`, newest first.
struct Backup {
  std::string name;
  std::chrono::system_clock::time_point stamp;
};
std::vector<Backup> ListBackups(const std::string& dir, std::string_view prefix, std::string_view ext);

// Reads the stamp "2024-03-05T06-07-09.123" (UTC).
bool ParseStamp(std::string_view text, std::chrono::system_clock::time_point& out);

// Appended to a backup's ".gz" name while it is being written; the listing does
// not match it.
inline constexpr std::string_view kTempSuffix = ".tmp";

// gzip `src` to `dst` with src's mode, then removes src. The data goes to
// `dst`+kTempSuffix first and is renamed to `dst` once complete and synced, so
// `dst` never exists half written. On failure src stays and nothing is left.
bool CompressFile(const std::string& src, const std::string& dst);

// Removes the temporary files of compressions that did not finish (`prefix`...kTempSuffix).
void RemoveStaleTemps(const std::string& dir, std::string_view prefix);

}  // namespace rotation
}  // namespace ordanix::log
