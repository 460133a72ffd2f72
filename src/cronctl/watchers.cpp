// The log and archive directory watchers on the common inotify watcher. The
// one-second delay of each create event is a queue on the watcher's thread with
// one timer for its head: the delay is the same for every event, so the queue
// stays in order and no thread sleeps per event.
//
// The archive bound scans for the oldest entry with one stat per entry; a sort
// by a comparison that takes unreadable entries as "in order" would not be a
// strict weak order, and one entry is removed per event anyway.
#include "cronctl/watchers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "log/logger.h"

namespace ordanix::cronctl {

namespace {

// The watchers' lines keep their narrower quoting: other bytes as they are.
std::string quote(const std::string& s) { return base::Quote(s, base::QuoteMode::kAsciiControls); }

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A directory opened by descriptor; the walks and the archive bound work from
// it with *at calls, so a directory below the root that is swapped for a link
// while they run leads nowhere outside the tree.
base::UniqueFd openDirAt(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return base::UniqueFd(fd);
}

// The names in the directory open as `dirFd`, sorted; `path` names it in errors.
Result<std::vector<std::string>> listDirAt(int dirFd, const std::string& path) {
  // fdopendir takes its descriptor over; a duplicate keeps `dirFd` usable.
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(ErrnoError("open " + path, errno));
  DIR* d = ::fdopendir(copy);
  if (!d) {
    const int err = errno;
    ::close(copy);
    return Fail(ErrnoError("open " + path, err));
  }
  ::rewinddir(d);  // the duplicate shares the offset of earlier listings
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err) return Fail(ErrnoError("readdirent " + path, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the mode of the entry `name` of `dirFd` unless it is a symbolic link;
// failures are ignored.
void setModeAt(int dirFd, const std::string& name, mode_t mode) {
  // O_NONBLOCK: a FIFO must not hold the watcher; O_NOCTTY: nor a terminal become ours.
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;  // a link (ELOOP), gone, or not openable: left alone
  (void)::fchmod(fd, mode);
  ::close(fd);
}

// A depth-first walk in name order below the directory open as `dirFd` (named
// `dir`). `visit` gets each entry's directory descriptor, name, path and
// details (not following links); the walk stops at the first error it reports
// for a path (a directory that cannot be opened or read). One descriptor is
// open per level.
template <class Visit>
Status walkBelow(int dirFd, const std::string& dir, const Visit& visit) {
  auto names = listDirAt(dirFd, dir);
  if (!names) {
    printLine("error [" + names.error().Text() + "] at a path [" + quote(dir) + "]\n");
    return Fail(names.error());
  }
  for (const auto& n : *names) {
    const std::string path = dir + "/" + n;
    struct stat st{};
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      printLine("error getting file info: " + ErrnoError("lstat " + path, errno).Text() + "\n");
      continue;
    }
    visit(dirFd, n, st);
    if (!S_ISDIR(st.st_mode)) continue;
    auto sub = openDirAt(dirFd, n.c_str());
    if (!sub) {
      // Made into something else since the details were read: report it as
      // the walk reports a directory it cannot read.
      Error e = ErrnoError("open " + path, errno);
      printLine("error [" + e.Text() + "] at a path [" + quote(path) + "]\n");
      return Fail(e);
    }
    if (auto ok = walkBelow(sub.Get(), path, visit); !ok) return ok;
  }
  return {};
}

template <class Visit>
void walkTree(const std::string& root, const Visit& visit) {
  struct stat st{};
  Status result;
  if (::lstat(root.c_str(), &st) != 0) {
    Error e = ErrnoError("lstat " + root, errno);
    printLine("error [" + e.Text() + "] at a path [" + quote(root) + "]\n");
    result = Fail(e);
  } else if (S_ISDIR(st.st_mode)) {
    if (auto fd = openDirAt(AT_FDCWD, root.c_str())) {
      result = walkBelow(fd.Get(), root, visit);
    } else {
      Error e = ErrnoError("open " + root, errno);
      printLine("error [" + e.Text() + "] at a path [" + quote(root) + "]\n");
      result = Fail(e);
    }
  }
  if (!result) printLine("error walking the dir " + quote(root) + ": " + result.error().Text() + "\n");
}

}  // namespace

std::string ArchiveSuffix(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

bool IsArchive(const std::string& path) {
  const auto s = ArchiveSuffix(path);
  return s == ".gz" || s == ".zip";
}

void SetModeNoFollow(const std::string& path, mode_t mode) { setModeAt(AT_FDCWD, path, mode); }

DelayedDirWatcher::DelayedDirWatcher(std::string dir, std::chrono::milliseconds delay, const char* createFailure)
    : dir_(std::move(dir)), delay_(delay), createFailure_(createFailure) {}

DelayedDirWatcher::~DelayedDirWatcher() { Stop(); }

Status DelayedDirWatcher::Start() {
  if (watcher_) return {};
  // Events name entries of the watched directory itself: they are handled
  // through one descriptor of it (a configured path that is a link is followed
  // here, as the watch follows it).
  int fd;
  do {
    fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  dirFd_.Reset(fd);
  watcher_ = std::make_unique<runtime::DirWatcher>(
      runtime::WatchSpec{.dir = dir_, .events = runtime::kCreated | runtime::kMovedIn, .links = runtime::Links::kReport},
      [this](const runtime::WatchEvent& e) { onEvent(e); });
  printLine("watchdir  " + dir_ + "\n");
  auto ok = watcher_->Start();
  if (!ok) {
    // The common watcher makes its descriptors and adds the directory in one
    // step; its error names the step that failed.
    const auto& text = ok.error().Text();
    const bool made = text.rfind("inotify_init1", 0) != 0 && text.rfind("eventfd", 0) != 0;
    log::L().Error(made ? "FSnotify watcher dir failed." : createFailure_, log::Err(ok.error()));
    // No watcher thread to walk on: the walk gets a thread of its own, so that
    // a large tree never holds up the start of the rest of the daemon.
    walker_ = std::jthread([this] { walk(); });
    return ok;
  }
  // The walk runs on the watcher's thread once the watch exists: an entry made
  // while it runs is seen by one or the other, and start-up does not wait for it.
  watcher_->Post([this] { walk(); });
  return ok;
}

void DelayedDirWatcher::Stop() {
  if (watcher_) watcher_->Stop();
  if (walker_.joinable()) walker_.join();
}

void DelayedDirWatcher::onEvent(const runtime::WatchEvent& e) {
  if (e.name.empty()) return;  // overflow and directory-gone notices carry no entry
  const bool idle = due_.empty();
  due_.push_back({std::chrono::steady_clock::now() + delay_, e.name, e.link});
  if (idle) watcher_->SetTimer(due_.front().at, [this] { fire(); });
}

void DelayedDirWatcher::fire() {
  const auto now = std::chrono::steady_clock::now();
  while (!due_.empty() && due_.front().at <= now) {
    const Due d = std::move(due_.front());
    due_.pop_front();
    handle(d.name, d.link);
  }
  if (!due_.empty()) watcher_->SetTimer(due_.front().at, [this] { fire(); });
}

LogDirWatcher::LogDirWatcher(std::string dir, std::chrono::milliseconds delay)
    : DelayedDirWatcher(std::move(dir), delay, "FSnotify failed.") {}

LogDirWatcher::~LogDirWatcher() { Stop(); }

void LogDirWatcher::walk() {
  walkTree(dir_, [](int dirFd, const std::string& name, const struct stat& st) {
    if (S_ISREG(st.st_mode) && !IsArchive(name)) setModeAt(dirFd, name, 0600);
  });
}

void LogDirWatcher::handle(const std::string& name, bool link) {
  if (link || !dirFd_) return;
  setModeAt(dirFd_.Get(), name, IsArchive(name) ? 0400 : 0600);
}

ArchiveDirWatcher::ArchiveDirWatcher(std::string dir, std::chrono::milliseconds delay)
    : DelayedDirWatcher(std::move(dir), delay, "ArchiveDir FSnotify failed.") {}

ArchiveDirWatcher::~ArchiveDirWatcher() { Stop(); }

void ArchiveDirWatcher::walk() {
  walkTree(dir_, [](int dirFd, const std::string& name, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) setModeAt(dirFd, name, 0400);
  });
}

void ArchiveDirWatcher::handle(const std::string& name, bool link) {
  if (!dirFd_) return;
  // A link keeps its mode, but it is an entry like any other for the bound.
  if (!link) setModeAt(dirFd_.Get(), name, 0400);
  auto names = listDirAt(dirFd_.Get(), dir_);
  if (!names) {
    log::L().Error("ArchiveDir read failed.", log::Err(names.error()));
    return;
  }
  const auto limit = config::Cfg()->Log.MaxArchiveNum;
  if (static_cast<int64_t>(names->size()) <= limit) return;
  const std::string* oldest = nullptr;
  struct timespec oldestTime{};
  for (const auto& n : *names) {
    struct stat st{};
    if (::fstatat(dirFd_.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      printLine(ErrnoError("lstat " + dir_ + "/" + n, errno).Text() + "\n");
      continue;
    }
    const auto& t = st.st_mtim;
    if (!oldest || t.tv_sec < oldestTime.tv_sec || (t.tv_sec == oldestTime.tv_sec && t.tv_nsec < oldestTime.tv_nsec)) {
      oldest = &n;
      oldestTime = t;
    }
  }
  if (!oldest) return;
  // As a remove of either kind: a file, or an empty directory.
  if (::unlinkat(dirFd_.Get(), oldest->c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
    (void)::unlinkat(dirFd_.Get(), oldest->c_str(), AT_REMOVEDIR);
  log::L().Info("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.",
                log::String("filename", *oldest));
}

}  // namespace ordanix::cronctl
