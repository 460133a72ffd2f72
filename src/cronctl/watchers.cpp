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

#include "common/error.h"
#include "config/config.h"
#include "log/logger.h"

namespace ordanix::cronctl {

namespace {

// A text in double quotes with special characters escaped.
std::string quote(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The names in `dir`, sorted; an error when it cannot be read.
Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(ErrnoError("open " + dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err) return Fail(ErrnoError("readdirent " + dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// A depth-first walk in name order. `visit` gets every entry below the root with
// its lstat details; the walk stops at the first error it reports for a path
// (the root's details, or a directory that cannot be read).
template <class Visit>
Status walkBelow(const std::string& dir, const Visit& visit) {
  auto names = listDir(dir);
  if (!names) {
    printLine("error [" + names.error().Text() + "] at a path [" + quote(dir) + "]\n");
    return Fail(names.error());
  }
  for (const auto& n : *names) {
    const std::string path = dir + "/" + n;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      printLine("error getting file info: " + ErrnoError("lstat " + path, errno).Text() + "\n");
      continue;
    }
    visit(path, st);
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = walkBelow(path, visit); !ok) return ok;
    }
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
    result = walkBelow(root, visit);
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

void SetModeNoFollow(const std::string& path, mode_t mode) {
  // O_NONBLOCK: a FIFO must not hold the watcher; O_NOCTTY: nor a terminal become ours.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;  // a link (ELOOP), gone, or not openable: left alone
  (void)::fchmod(fd, mode);
  ::close(fd);
}

DelayedDirWatcher::DelayedDirWatcher(std::string dir, std::chrono::milliseconds delay, const char* createFailure)
    : dir_(std::move(dir)), delay_(delay), createFailure_(createFailure) {}

DelayedDirWatcher::~DelayedDirWatcher() { Stop(); }

Status DelayedDirWatcher::Start() {
  if (watcher_) return {};
  walk();
  watcher_ = std::make_unique<common::DirWatcher>(
      common::WatchSpec{.dir = dir_, .events = common::kCreated | common::kMovedIn, .links = common::Links::kSkip},
      [this](const common::WatchEvent& e) { onEvent(e); });
  printLine("watchdir " + dir_ + "\n");
  auto ok = watcher_->Start();
  if (!ok) {
    // The common watcher makes its descriptors and adds the directory in one
    // step; its error names the step that failed.
    const auto& text = ok.error().Text();
    const bool made = text.rfind("inotify_init1", 0) != 0 && text.rfind("eventfd", 0) != 0;
    log::L().Error(made ? "FSnotify watcher dir failed." : createFailure_, log::Err(ok.error()));
  }
  return ok;
}

void DelayedDirWatcher::Stop() {
  if (watcher_) watcher_->Stop();
}

void DelayedDirWatcher::onEvent(const common::WatchEvent& e) {
  if (e.name.empty() || e.link) return;  // overflow and directory-gone notices carry no entry
  const bool idle = due_.empty();
  due_.emplace_back(std::chrono::steady_clock::now() + delay_, e.name);
  if (idle) watcher_->SetTimer(due_.front().first, [this] { fire(); });
}

void DelayedDirWatcher::fire() {
  const auto now = std::chrono::steady_clock::now();
  while (!due_.empty() && due_.front().first <= now) {
    const std::string name = std::move(due_.front().second);
    due_.pop_front();
    handle(name);
  }
  if (!due_.empty()) watcher_->SetTimer(due_.front().first, [this] { fire(); });
}

LogDirWatcher::LogDirWatcher(std::string dir, std::chrono::milliseconds delay)
    : DelayedDirWatcher(std::move(dir), delay, "FSnotify failed.") {}

LogDirWatcher::~LogDirWatcher() { Stop(); }

void LogDirWatcher::walk() {
  walkTree(dir_, [](const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode) && !IsArchive(path)) SetModeNoFollow(path, 0600);
  });
}

void LogDirWatcher::handle(const std::string& name) {
  const std::string path = dir_ + "/" + name;
  SetModeNoFollow(path, IsArchive(path) ? 0400 : 0600);
}

ArchiveDirWatcher::ArchiveDirWatcher(std::string dir, std::chrono::milliseconds delay)
    : DelayedDirWatcher(std::move(dir), delay, "ArchiveDir FSnotify failed.") {}

ArchiveDirWatcher::~ArchiveDirWatcher() { Stop(); }

void ArchiveDirWatcher::walk() {
  walkTree(dir_, [](const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) SetModeNoFollow(path, 0400);
  });
}

void ArchiveDirWatcher::handle(const std::string& name) {
  SetModeNoFollow(dir_ + "/" + name, 0400);
  auto names = listDir(dir_);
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
    const std::string path = dir_ + "/" + n;
    if (::lstat(path.c_str(), &st) != 0) {
      printLine(ErrnoError("lstat " + path, errno).Text() + "\n");
      continue;
    }
    const auto& t = st.st_mtim;
    if (!oldest || t.tv_sec < oldestTime.tv_sec || (t.tv_sec == oldestTime.tv_sec && t.tv_nsec < oldestTime.tv_nsec)) {
      oldest = &n;
      oldestTime = t;
    }
  }
  if (!oldest) return;
  const std::string path = dir_ + "/" + *oldest;
  // As a remove of either kind: a file, or an empty directory.
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) (void)::rmdir(path.c_str());
  log::L().Info("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.",
                log::String("filename", *oldest));
}

}  // namespace ordanix::cronctl
