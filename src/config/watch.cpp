// The configuration watch on the directory watcher: the file's directory is
// watched (filtered by name) and, when the path is a symbolic link, the directory
// of its target too, so edits in place, atomic renames and re-pointed links are all
// seen. Writes in place wait for quiet on the watcher's timer; a rename or a new
// link is complete when it is seen and is reported at once.
#include "config/watch.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>

#include "base/fs.h"

namespace ordanix::config {
namespace {

constexpr uint32_t kEvents = runtime::kCreated | runtime::kModified | runtime::kClosedWrite | runtime::kMovedIn |
                             runtime::kMovedOut | runtime::kDeleted;

std::string dirOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}
std::string baseOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}
std::string realPathOf(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}
std::string absolute(const std::string& path) {
  char cwd[PATH_MAX];
  if (!path.empty() && path[0] != '/' && getcwd(cwd, sizeof cwd)) return base::CleanPath(std::string(cwd) + "/" + path);
  return base::CleanPath(path);
}

std::atomic<FileWatch*> configWatch{nullptr};

}  // namespace

bool FileWatch::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

std::optional<FileWatch::Stamp> FileWatch::stampOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

FileWatch::FileWatch(std::string path, std::function<void()> onChange, std::chrono::milliseconds settle)
    : file_(absolute(path)),
      fileBase_(baseOf(file_)),
      onChange_(std::move(onChange)),
      settle_(settle),
      // Only the file's own name matters, unless it is a link: then any entry may
      // re-point a chain of links.
      watcher_({.dir = dirOf(file_),
                .filter = [this](std::string_view name) { return name == fileBase_ || !target_.empty(); },
                .events = kEvents,
                .links = runtime::Links::kReport},
               [this](const runtime::WatchEvent& e) { onEvent(e); }) {}

FileWatch::~FileWatch() { Stop(); }

Status FileWatch::Start() {
  if (started_) return {};
  target_.clear();
  targetDir_ = -1;
  ended_ = false;
  quiet_.reset();
  if (auto ok = watcher_.Start(); !ok) return ok;
  // The link's target is followed from the watcher's thread, which owns that state;
  // Start waits for it so that no change after loading is missed.
  auto ready = std::make_shared<std::promise<void>>();
  auto done = ready->get_future();
  watcher_.Post([this, ready] {
    watchTarget();
    ready->set_value();
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    watcher_.Stop();
    return Fail("watch " + file_ + ": the watcher did not start");
  }
  started_ = true;
  return {};
}

void FileWatch::Stop() {
  watcher_.Stop();
  started_ = false;
}

bool FileWatch::Unchanged() const { return stampOf(file_) == quiet_; }

void FileWatch::onEvent(const runtime::WatchEvent& e) {
  if (ended_) return;
  switch (e.kind) {
    case runtime::kOverflow:
      // Events were lost: the link may have moved and the file may be mid-write.
      (void)retarget();  // the read below covers a new target as well
      armSettle();
      return;
    case runtime::kDirGone:
      if (e.dir == 0) return end();
      if (e.dir == targetDir_) targetDir_ = -1;
      return;
  }
  if (e.dir == 0) return onFileDirEvent(e);
  if (e.dir == targetDir_) return onTargetDirEvent(e);
}

void FileWatch::onFileDirEvent(const runtime::WatchEvent& e) {
  if (e.name != fileBase_) {
    if (retarget()) changeNow();
    return;
  }
  switch (e.kind) {
    case runtime::kDeleted:
    case runtime::kMovedOut: return end();
    case runtime::kMovedIn: watchTarget(); return changeNow();
    case runtime::kCreated:
      watchTarget();
      // A new link is complete; a file made with open() is written next.
      return e.link ? changeNow() : armSettle();
    default: return armSettle();
  }
}

void FileWatch::onTargetDirEvent(const runtime::WatchEvent& e) {
  if (target_.empty()) return;
  if (e.name != baseOf(target_)) {
    if (retarget()) changeNow();
    return;
  }
  switch (e.kind) {
    case runtime::kDeleted:
    case runtime::kMovedOut:
      if (realPathOf(file_).empty()) return end();
      if (retarget()) changeNow();
      return;
    case runtime::kMovedIn: return changeNow();
    default: return armSettle();
  }
}

void FileWatch::armSettle() { readAfter(settle_); }

// A change that is complete when seen is read once the events already read have
// been handled, so that one rename, seen as several events, is one read.
void FileWatch::changeNow() { readAfter(std::chrono::milliseconds(0)); }

void FileWatch::readAfter(std::chrono::milliseconds delay) {
  watcher_.SetTimer(std::chrono::steady_clock::now() + delay, [this] {
    quiet_ = stampOf(file_);
    fire();
  });
}

void FileWatch::fire() {
  onChange_();
  // A writer that came back while the file was read: read it again once quiet.
  if (stampOf(file_) != quiet_) armSettle();
}

bool FileWatch::retarget() {
  if (target_.empty()) return false;
  std::string now = realPathOf(file_);
  if (now.empty() || now == target_) return false;
  watchTarget();
  return true;
}

// Follows a symbolic link at the file's path to the directory of its target.
void FileWatch::watchTarget() {
  struct stat st;
  if (lstat(file_.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    if (targetDir_ >= 0) watcher_.RemoveDir(targetDir_);
    targetDir_ = -1;
    target_.clear();
    return;
  }
  std::string real = realPathOf(file_);
  if (real.empty() || real == target_) return;
  if (targetDir_ >= 0) watcher_.RemoveDir(targetDir_);
  target_ = real;
  auto handle = watcher_.AddDir({.dir = dirOf(real), .filter = {}, .events = kEvents, .links = runtime::Links::kReport});
  // An unwatchable target directory leaves its changes unseen, as a failed watch does.
  targetDir_ = handle ? *handle : -1;
}

void FileWatch::end() {
  ended_ = true;
  watcher_.CancelTimer();
  if (targetDir_ >= 0) watcher_.RemoveDir(targetDir_);
  targetDir_ = -1;
  watcher_.RemoveDir(0);
}

FileWatch* ConfigWatch() { return configWatch.load(); }

bool ConfigFileUnchanged() {
  FileWatch* w = configWatch.load();
  return !w || w->Unchanged();
}

Status StartConfigWatch(const std::string& path, std::function<void()> onChange) {
  if (FileWatch* prev = configWatch.exchange(nullptr)) {
    prev->Stop();
    delete prev;
  }
  // Published before it starts: its first callback may already ask for it.
  auto* next = new FileWatch(path, std::move(onChange));
  configWatch.store(next);
  if (auto ok = next->Start(); !ok) {
    configWatch.store(nullptr);
    delete next;
    return ok;
  }
  return {};
}

}  // namespace ordanix::config
