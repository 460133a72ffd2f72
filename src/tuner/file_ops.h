// File handling a database administrator can rely on: whole-file reads,
// atomic replacement that keeps owner and mode, and timestamped backups.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuner/result.h"

namespace ordanix::tuner {

// Who owns a file, its permission bits, and what identifies its content as read.
struct FileInfo {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};

struct FileContent {
  std::string path;  // symbolic links resolved
  std::string bytes;
  FileInfo info;
};

// The path a write to `path` lands on: symbolic links are followed to their
// target, so that the link itself stays. A path that does not exist yet is
// kept as it is (its directory resolved).
Result<std::string> ResolveWriteTarget(const std::string& path);

// Reads a regular file whole; a directory, a missing or unreadable file is an
// error naming the file.
Result<FileContent> ReadConfFile(const std::string& path);

// Fails unless this process may replace `path` (it exists): write permission
// on the file as the kernel decides it (a read-only mount included) and on
// its directory, which will receive the temporary file.
Status CheckWritable(const std::string& path);

// Replaces `path` (already resolved) with `bytes`: a temporary file in the same
// directory gets `owner`'s uid, gid and mode, is written and synced, renamed
// over `path`, and the directory is synced. With `expect`, the write is refused
// when `path` has changed since it was read. Nothing is left behind on failure.
Status WriteAtomically(const std::string& path, std::string_view bytes, const FileInfo& owner,
                       const std::optional<FileInfo>& expect = std::nullopt);

// Backups of a file are "<name>.dbknob-<UTC YYYYMMDDTHHMMSSZ>-<n>.bak" in the
// backup directory: DBKNOB_BACKUP_DIR when set, else the file's own directory.
std::string BackupDirFor(const std::string& path);

struct Backup {
  std::string path;
  std::string stamp;  // "20261230T044501Z"
  unsigned counter = 0;
  std::chrono::system_clock::time_point time;
};

// Writes `bytes` as a new backup of `path` (owner and mode from `owner`), with
// the first counter not yet taken for this second; synced before it returns.
Result<Backup> MakeBackup(const std::string& path, std::string_view bytes, const FileInfo& owner,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The backups of `path`, newest first.
Result<std::vector<Backup>> ListBackups(const std::string& path);

}  // namespace ordanix::tuner
