// inotify watch on the directory of the configuration file (filtered by name) and
// on the directory of a symbolic link's target, so that edits in place, atomic
// renames and re-pointed links are all seen.
#include "config/watch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/fs.h"

namespace ordanix::config {
namespace {

constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;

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

class FileWatch {
 public:
  FileWatch(std::string path, std::function<void()> onChange)
      : file_(std::move(path)), onChange_(std::move(onChange)) {}

  // Sets the watches up before the caller goes on, so no change after loading is missed.
  bool Start() {
    fd_ = inotify_init1(IN_CLOEXEC);
    if (fd_ < 0) return false;
    fileWd_ = inotify_add_watch(fd_, dirOf(file_).c_str(), kMask);
    if (fileWd_ < 0) {
      close();
      return false;
    }
    watchTarget();
    return true;
  }

  void Run() {
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return close();
      bool changed = false;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          changed = true;
          continue;
        }
        if (ev->mask & IN_IGNORED) {
          if (ev->wd == fileWd_) return close();  // the directory itself went away
          continue;
        }
        std::string name = ev->len ? std::string(ev->name) : std::string();
        switch (classify(ev->wd, ev->mask, name)) {
          case Outcome::Changed: changed = true; break;
          case Outcome::End:
            if (changed) onChange_();
            return close();
          case Outcome::None: break;
        }
      }
      if (changed) onChange_();
    }
  }

 private:
  enum class Outcome { None, Changed, End };

  Outcome classify(int wd, uint32_t mask, const std::string& name) {
    const bool isFileDir = wd == fileWd_;
    const bool isTargetDir = wd == targetWd_ && !target_.empty();
    if (isFileDir && name == baseOf(file_)) {
      if (mask & (IN_DELETE | IN_MOVED_FROM)) return Outcome::End;
      if (mask & IN_CREATE) {
        // A file made with open() is followed by IN_CLOSE_WRITE once written;
        // reading it now could see it empty. A new symbolic link is complete.
        struct stat st;
        if (lstat(file_.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Outcome::None;
      }
      watchTarget();
      return Outcome::Changed;
    }
    if (isTargetDir && name == baseOf(target_)) {
      if (mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (realPathOf(file_).empty()) return Outcome::End;
        return retarget();
      }
      if (mask & IN_CREATE) return Outcome::None;
      return Outcome::Changed;
    }
    // Anything else in either directory may re-point a chain of links.
    return retarget();
  }

  Outcome retarget() {
    if (target_.empty()) return Outcome::None;
    std::string now = realPathOf(file_);
    if (now.empty() || now == target_) return Outcome::None;
    watchTarget();
    return Outcome::Changed;
  }

  // Follows a symbolic link at the file's path to the directory of its target.
  void watchTarget() {
    struct stat st;
    if (lstat(file_.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      target_.clear();
      return;
    }
    std::string real = realPathOf(file_);
    if (real.empty() || real == target_) return;
    if (targetWd_ >= 0 && targetWd_ != fileWd_) inotify_rm_watch(fd_, targetWd_);
    target_ = real;
    targetWd_ = inotify_add_watch(fd_, dirOf(real).c_str(), kMask);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string file_;
  std::function<void()> onChange_;
  int fd_ = -1;
  int fileWd_ = -1;
  int targetWd_ = -1;
  std::string target_;
};

}  // namespace

void WatchFile(const std::string& path, std::function<void()> onChange) {
  char abs[PATH_MAX];
  std::string full = path;
  if (!path.empty() && path[0] != '/' && getcwd(abs, sizeof abs)) full = std::string(abs) + "/" + path;
  FileWatch watch(common::CleanPath(full), std::move(onChange));
  if (!watch.Start()) return;  // a failed watch just means changes are not seen
  std::thread([w = std::move(watch)]() mutable { w.Run(); }).detach();
}

}  // namespace ordanix::config
