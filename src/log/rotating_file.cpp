// The size-rotating log file and its mill (compression and pruning of backups).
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

#include "common/fs.h"

namespace ordanix::log {
namespace {

using Clock = std::chrono::system_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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

int64_t MaxBytesOf(const Rotation& r) {
  if (r.maxSizeBytes > 0) return r.maxSizeBytes;
  const int64_t mb = r.maxSizeMB > 0 ? r.maxSizeMB : 128;
  return mb * 1024 * 1024;
}

}  // namespace

Sink::Sink(const Rotation& rotation)
    : path_(common::CleanPath(rotation.file)),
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
  const auto len = static_cast<int64_t>(entry.size());
  size_t written = 0;
  for (;;) {
    uint64_t seen;
    {
      std::shared_lock lock(fileLock_);
      seen = generation_;
      if (fd_ >= 0) {
        // Reserve room first; the one entry that would pass the limit rotates.
        // An entry larger than the limit still gets written, into a file of its own.
        const int64_t before = size_.fetch_add(len, std::memory_order_relaxed);
        if (before == 0 || before + len <= maxBytes_) {
          WriteAll(fd_, entry.data(), entry.size(), written);
          return;
        }
      }
    }
    std::unique_lock lock(fileLock_);
    if (generation_ != seen) continue;  // another thread opened or rotated meanwhile
    ++generation_;
    const bool ok = fd_ < 0 ? OpenExistingOrNew(entry.size()) : Rotate();
    if (!ok) return;  // dropped: logging never fails its caller
    WriteAll(fd_, entry.data(), entry.size(), written);
    size_.fetch_add(len, std::memory_order_relaxed);
    return;
  }
}

bool Sink::OpenExistingOrNew(size_t entryLen) {
  RequestMill();  // finishes what an earlier process left half done
  MakeDirs(dir_);
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return OpenNew();
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(entryLen) > maxBytes_) return Rotate();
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
    // Two rotations within one millisecond must not share a backup name.
    auto stamp = Clock::now();
    std::string backup = BackupName(stamp);
    while (Exists(backup) || Exists(backup + ".gz")) {
      stamp += std::chrono::milliseconds(1);
      backup = BackupName(stamp);
    }
    rotated = ::rename(path_.c_str(), backup.c_str()) == 0;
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
  if (in.get() < 0) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return false;
  Fd out(OpenRetry(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777));
  if (out.get() < 0) return false;
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    // Keep our own ownership when we may not give it away.
  }
  // The fastest level: backups are compressed beside a live writer, and log lines
  // compress well at any level.
  gzFile gz = ::gzdopen(out.get(), "wb1");
  if (gz == nullptr) {
    out.reset();
    ::unlink(dst.c_str());
    return false;
  }
  out.release();  // gzclose closes it
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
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
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

}  // namespace rotation
}  // namespace ordanix::log
