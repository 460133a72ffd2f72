// The size-rotating log file and its mill (compression and pruning of backups).
//
// Writers append under a shared lock and reserve their bytes first, so only the
// entry that would pass the limit rotates. A backup's name is its rotation time in
// milliseconds, bumped past the last name used, so names sort in the order of
// rotation and pruning can go by name. The mill runs on a thread of its own at low
// priority; a compressed backup appears under its final name only once complete,
// so a process killed at any point leaves either a plain backup (compressed again
// at the next start) or a whole ".gz".
#include "log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/fs.h"
#include "base/unique_fd.h"

namespace ordanix::log {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

using Fd = base::UniqueFd;

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `data`; one write(2) unless the kernel takes less.
bool WriteAll(int fd, const char* data, size_t len, size_t& written) {
  written = 0;
  while (written < len) {
    const ssize_t n = ::write(fd, data + written, len - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// mkdir -p, 0755 for what it creates.
void MakeDirs(const std::string& dir) {
  if (dir.empty() || Exists(dir)) return;
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0755);
}

std::string DirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension of a base name: from its last dot on, "" when it has none.
std::string ExtOf(const std::string& base) {
  const auto dot = base.find_last_of('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// Saturates: a size in megabytes past what int64 bytes can hold means "no limit
// in practice", not a negative limit that rotates on every entry.
int64_t MaxBytesOf(const Rotation& r) {
  if (r.maxSizeBytes > 0) return r.maxSizeBytes;
  const int64_t mb = r.maxSizeMB > 0 ? r.maxSizeMB : 128;
  constexpr int64_t kMiB = 1024 * 1024;
  if (mb > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return mb * kMiB;
}

std::string TempNameOf(const std::string& dst) { return dst + std::string(rotation::kTempSuffix); }

// Makes a completed rename survive a crash of the machine, not only of the process.
void SyncDir(const std::string& dir) {
  Fd d(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (d.Get() >= 0) (void)::fsync(d.Get());  // best effort: the backup is complete either way
}

}  // namespace

Sink::Sink(const Rotation& rotation)
    : path_(base::CleanPath(rotation.file)),
      dir_(DirOf(path_)),
      prefix_([&] {
        const std::string base = BaseOf(path_);
        return base.substr(0, base.size() - ExtOf(base).size()) + "-";
      }()),
      ext_(ExtOf(BaseOf(path_))),
      maxBytes_(MaxBytesOf(rotation)),
      maxAgeDays_(rotation.maxAgeDays),
      maxBackups_(rotation.maxBackups),
      compress_(rotation.compress),
      localTime_(rotation.localTime) {}

Sink::~Sink() {
  {
    std::lock_guard lock(millLock_);
    millStop_ = true;
  }
  millWake_.notify_all();
  if (mill_.joinable()) mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

void Sink::Write(std::string_view entry) {
  const size_t end = entry.size();
  WriteEntries(entry, {&end, 1});
}

void Sink::WriteEntries(std::string_view text, std::span<const size_t> ends) {
  size_t i = 0;     // the next entry to write
  size_t from = 0;  // where it begins in text
  size_t written = 0;
  while (i < ends.size()) {
    uint64_t seen;
    {
      std::shared_lock lock(fileLock_);
      seen = generation_;
      if (fd_ >= 0) {
        // Reserve room for the longest run of entries that fits first; the one
        // entry that would pass the limit rotates. An entry larger than the
        // limit still gets written, into a file of its own.
        int64_t before = size_.load(std::memory_order_relaxed);
        size_t j = i;
        for (;;) {
          j = i;
          int64_t at = before;
          while (j < ends.size()) {
            const auto len = static_cast<int64_t>(ends[j] - (j == i ? from : ends[j - 1]));
            if (at != 0 && at > maxBytes_ - len) break;  // no overflow near the int64 limit
            at += len;
            ++j;
          }
          if (j == i || size_.compare_exchange_weak(before, at, std::memory_order_relaxed)) break;
        }
        if (j > i) {
          WriteAll(fd_, text.data() + from, ends[j - 1] - from, written);
          from = ends[j - 1];
          i = j;
          continue;
        }
      }
    }
    std::unique_lock lock(fileLock_);
    if (generation_ != seen) continue;  // another thread opened or rotated meanwhile
    ++generation_;
    const size_t len = ends[i] - from;
    if (fd_ < 0 ? OpenExistingOrNew(len) : Rotate()) {
      WriteAll(fd_, text.data() + from, len, written);
      size_.fetch_add(static_cast<int64_t>(len), std::memory_order_relaxed);
    }
    // else dropped: logging never fails its caller
    from = ends[i];
    ++i;
  }
}

bool Sink::OpenExistingOrNew(size_t entryLen) {
  RequestMill();  // finishes what an earlier process left half done
  MakeDirs(dir_);
  // New backups are named after the newest one already there, whatever the clock
  // says, so that a name never sorts before an older backup.
  if (const auto existing = rotation::ListBackups(dir_, prefix_, ext_); !existing.empty()) {
    lastStamp_ = existing.front().stamp;
  }
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return OpenNew();
  if (st.st_size > 0 && st.st_size > maxBytes_ - static_cast<int64_t>(entryLen)) return Rotate();
  const int fd = OpenRetry(path_.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_.store(st.st_size, std::memory_order_relaxed);
  return true;
}

bool Sink::Rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return OpenNew();
}

bool Sink::OpenNew() {
  MakeDirs(dir_);
  mode_t mode = 0600;
  struct stat st;
  bool rotated = false;
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Names carry milliseconds only: a rotation within the millisecond of the last
    // one takes the next millisecond, so names increase in the order of rotation
    // (pruning goes by that order) and a name freed by pruning is never reused.
    auto stamp = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
    if (stamp <= lastStamp_) stamp = std::chrono::floor<std::chrono::milliseconds>(lastStamp_) + 1ms;
    std::string backup = BackupName(stamp);
    while (Exists(backup) || Exists(backup + ".gz")) {
      stamp += 1ms;
      backup = BackupName(stamp);
    }
    rotated = ::rename(path_.c_str(), backup.c_str()) == 0;
    if (rotated) lastStamp_ = stamp;
    if (!rotated) {
      // Keep appending to the old file rather than lose entries.
      const int fd = OpenRetry(path_.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) return false;
      fd_ = fd;
      size_.store(st.st_size, std::memory_order_relaxed);
      return true;
    }
  }
  const int fd = OpenRetry(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, mode);
  if (fd < 0) return false;
  if (rotated) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not our file to give away; it stays ours.
    }
    ::fchmod(fd, mode);  // the umask may have narrowed it
  }
  fd_ = fd;
  size_.store(0, std::memory_order_relaxed);
  if (rotated) RequestMill();
  return true;
}

std::string Sink::BackupName(Clock::time_point t) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t sec = static_cast<time_t>(ms / 1000);
  tm parts{};
  if (localTime_) {
    localtime_r(&sec, &parts);
  } else {
    gmtime_r(&sec, &parts);
  }
  char stamp[40];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &parts);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(ms % 1000));
  std::string name = dir_;
  if (name != "/") name += '/';
  name += prefix_;
  name += stamp;
  name += ext_;
  return name;
}

void Sink::RequestMill() {
  if (maxBackups_ <= 0 && maxAgeDays_ <= 0 && !compress_) return;
  std::lock_guard lock(millLock_);
  ++millRequested_;
  if (!mill_.joinable()) mill_ = std::thread([this] { MillLoop(); });
  millWake_.notify_one();
}

void Sink::WaitIdle() {
  std::unique_lock lock(millLock_);
  millDone_.wait(lock, [this] { return millFinished_ == millRequested_; });
}

void Sink::MillLoop() {
  // Compression is housekeeping: writers of entries come first for the CPU.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  std::unique_lock lock(millLock_);
  for (;;) {
    millWake_.wait(lock, [this] { return millStop_ || millRequested_ != millFinished_; });
    if (millRequested_ == millFinished_) return;  // stopping with nothing left to do
    const uint64_t target = millRequested_;
    lock.unlock();
    MillOnce();
    lock.lock();
    millFinished_ = target;
    millDone_.notify_all();
  }
}

void Sink::MillOnce() {
  // The mill is the only writer of temporary files: any found now were left by a
  // process that died while compressing (their plain backup is still there).
  if (compress_) rotation::RemoveStaleTemps(dir_, prefix_);
  auto files = rotation::ListBackups(dir_, prefix_, ext_);
  std::vector<rotation::Backup> remove;
  if (maxBackups_ > 0 && static_cast<size_t>(maxBackups_) < files.size()) {
    // A backup and its compressed form count once.
    std::vector<std::string> kept;
    std::vector<rotation::Backup> remaining;
    for (auto& f : files) {
      std::string plain = f.name;
      if (plain.ends_with(".gz")) plain.resize(plain.size() - 3);
      if (std::find(kept.begin(), kept.end(), plain) == kept.end()) kept.push_back(plain);
      if (kept.size() > static_cast<size_t>(maxBackups_)) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  if (maxAgeDays_ > 0) {
    const auto cutoff = Clock::now() - std::chrono::hours(24) * maxAgeDays_;
    std::vector<rotation::Backup> remaining;
    for (auto& f : files) {
      if (f.stamp < cutoff) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  const std::string base = dir_ == "/" ? "/" : dir_ + "/";
  for (const auto& f : remove) ::unlink((base + f.name).c_str());
  if (!compress_) return;
  for (const auto& f : files) {
    if (f.name.ends_with(".gz")) continue;
    rotation::CompressFile(base + f.name, base + f.name + ".gz");
  }
}

namespace rotation {

bool ParseStamp(std::string_view s, Clock::time_point& out) {
  // 2024-03-05T06-07-09.123
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return false;
  out = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + milliseconds(num(20, 3));
  return true;
}

std::vector<Backup> ListBackups(const std::string& dir, std::string_view prefix, std::string_view ext) {
  std::vector<Backup> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const std::string gzExt = std::string(ext) + ".gz";
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (!name.starts_with(prefix)) continue;
    std::string_view stamp = name.substr(prefix.size());
    if (stamp.ends_with(gzExt)) {
      stamp.remove_suffix(gzExt.size());
    } else if (stamp.ends_with(ext)) {
      stamp.remove_suffix(ext.size());
    } else {
      continue;
    }
    Backup b;
    if (!ParseStamp(stamp, b.stamp)) continue;
    b.name = std::string(name);
    out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
  });
  return out;
}

bool CompressFile(const std::string& src, const std::string& dst) {
  Fd in(OpenRetry(src.c_str(), O_RDONLY));
  if (in.Get() < 0) return false;
  struct stat st;
  if (::fstat(in.Get(), &st) != 0) return false;
  // Written under a name the listing does not match and renamed when complete:
  // a process killed meanwhile leaves no truncated ".gz" that passes for a backup.
  const std::string tmp = TempNameOf(dst);
  Fd out(OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777));
  if (out.Get() < 0) return false;
  auto fail = [&] {
    ::unlink(tmp.c_str());
    return false;
  };
  if (::fchown(out.Get(), st.st_uid, st.st_gid) != 0) {
    // Keep our own ownership when we may not give it away.
  }
  // gzclose closes the descriptor it was given: hand it a duplicate, so that ours
  // stays open for the fsync after the last bytes are out.
  Fd gzFd(::fcntl(out.Get(), F_DUPFD_CLOEXEC, 0));
  if (gzFd.Get() < 0) return fail();
  // The fastest level: backups are compressed beside a live writer, and log lines
  // compress well at any level.
  gzFile gz = ::gzdopen(gzFd.Get(), "wb1");
  if (gz == nullptr) return fail();
  gzFd.Release();
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (::gzclose(gz) != Z_OK) ok = false;
  // The data must be on disk before the name says the backup is complete and the
  // plain copy goes.
  if (!ok || ::fsync(out.Get()) != 0) return fail();
  out.Reset();
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail();
  SyncDir(DirOf(dst));
  ::unlink(src.c_str());
  return true;
}

void RemoveStaleTemps(const std::string& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(prefix) && name.ends_with(kTempSuffix)) stale.emplace_back(name);
  }
  ::closedir(d);
  const std::string base = dir == "/" ? "/" : dir + "/";
  for (const auto& name : stale) ::unlink((base + name).c_str());
}

}  // namespace rotation
}  // namespace ordanix::log
