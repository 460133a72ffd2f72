// The inotify loop of DirWatcher: one thread polls the inotify descriptor and an
// eventfd; the eventfd wakes it for Stop, for a timer set anew and for posted
// functions, so nothing sleeps and a blocked read never holds up Stop. Callbacks
// run without the state lock, so they may add and remove directories, set the
// timer and post.
#include "runtime/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace ordanix::runtime {

struct DirWatcher::Entry {
  int handle;
  int wd;
  WatchSpec spec;
};

namespace {

struct KindBit {
  WatchKind kind;
  uint32_t mask;
};
constexpr KindBit kKinds[] = {
    {kCreated, IN_CREATE},   {kModified, IN_MODIFY},     {kClosedWrite, IN_CLOSE_WRITE},
    {kMovedIn, IN_MOVED_TO}, {kMovedOut, IN_MOVED_FROM}, {kDeleted, IN_DELETE},
};

uint32_t maskFor(uint32_t events) {
  uint32_t mask = 0;
  for (const auto& k : kKinds) {
    if (events & k.kind) mask |= k.mask;
  }
  return mask;
}

// Kinds whose entry still exists when the event is read, so lstat can tell a link.
constexpr uint32_t kPresentKinds = kCreated | kModified | kClosedWrite | kMovedIn;

bool isLink(const std::string& dir, std::string_view name) {
  std::string path = dir;
  path += '/';
  path += name;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

NameFilter OnlyName(std::string name) {
  return [name = std::move(name)](std::string_view n) { return n == name; };
}

DirWatcher::DirWatcher(WatchSpec spec, Callback onEvent) : spec_(std::move(spec)), onEvent_(std::move(onEvent)) {}

DirWatcher::~DirWatcher() { Stop(); }

Status DirWatcher::Start() {
  if (thread_.joinable()) return {};
  base::UniqueFd in(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return Fail(ErrnoError("inotify_init1", errno));
  base::UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Fail(ErrnoError("eventfd", errno));
  inotifyFd_ = std::move(in);
  wakeFd_ = std::move(wake);
  {
    std::lock_guard lock(stateMutex_);
    entries_.clear();
    nextHandle_ = 0;
    if (auto added = addLocked(spec_); !added) {
      inotifyFd_.Reset();
      wakeFd_.Reset();
      return Fail(added.error());
    }
    // Under the lock: SetTimer, which the new thread's callbacks call, reads thread_.
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error& e) {
      entries_.clear();
      inotifyFd_.Reset();
      wakeFd_.Reset();
      return Fail(std::string("dir watcher: thread: ") + e.what());
    }
  }
  return {};
}

void DirWatcher::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  {
    std::lock_guard lock(stateMutex_);
    wakeLocked();
  }
  if (thread_.get_id() == std::this_thread::get_id()) return;  // joined by the owner's Stop
  thread_.join();
  std::lock_guard lock(stateMutex_);
  entries_.clear();
  timerArmed_ = false;
  timerFn_ = nullptr;
  posted_.clear();
  inotifyFd_.Reset();
  wakeFd_.Reset();
}

Result<int> DirWatcher::AddDir(WatchSpec spec) {
  std::lock_guard lock(stateMutex_);
  if (!inotifyFd_) return Fail("watch " + spec.dir + ": the watcher is not running");
  return addLocked(std::move(spec));
}

Result<int> DirWatcher::addLocked(WatchSpec spec) {
  // IN_MASK_ADD: a directory already watched for another spec keeps both sets.
  uint32_t mask = maskFor(spec.events) | IN_ONLYDIR | IN_MASK_ADD;
  int wd = inotify_add_watch(inotifyFd_.Get(), spec.dir.c_str(), mask);
  if (wd < 0) return Fail(ErrnoError("watch " + spec.dir, errno));
  int handle = nextHandle_++;
  entries_[handle] = std::make_shared<const Entry>(Entry{handle, wd, std::move(spec)});
  return handle;
}

void DirWatcher::RemoveDir(int handle) {
  std::lock_guard lock(stateMutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return;
  int wd = it->second->wd;
  entries_.erase(it);
  for (const auto& [h, e] : entries_) {
    if (e->wd == wd) return;  // still wanted by another spec
  }
  if (inotifyFd_) inotify_rm_watch(inotifyFd_.Get(), wd);
}

void DirWatcher::SetTimer(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  {
    std::lock_guard lock(stateMutex_);
    timerArmed_ = true;
    timerAt_ = when;
    timerFn_ = std::move(fn);
    // The loop's own thread recomputes its poll time-out before polling again.
    if (thread_.get_id() != std::this_thread::get_id()) wakeLocked();
  }
}

void DirWatcher::CancelTimer() {
  std::lock_guard lock(stateMutex_);
  timerArmed_ = false;
  timerFn_ = nullptr;
}

void DirWatcher::Post(std::function<void()> fn) {
  std::lock_guard lock(stateMutex_);
  posted_.push_back(std::move(fn));
  wakeLocked();
}

void DirWatcher::wakeLocked() {
  uint64_t one = 1;
  int fd = wakeFd_.Get();
  if (fd < 0) return;
  // A full counter (EAGAIN) still leaves the descriptor readable: the loop wakes.
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DirWatcher::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  while (!stop.stop_requested()) {
    // Posted functions first: they may set up watches the next events depend on.
    std::deque<std::function<void()>> posted;
    int timeoutMs = -1;
    {
      std::lock_guard lock(stateMutex_);
      posted.swap(posted_);
      if (timerArmed_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(timerAt_ - Clock::now()).count();
        timeoutMs = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
      }
    }
    if (!posted.empty()) {
      for (auto& fn : posted) fn();
      continue;  // they may have set or changed the timer
    }

    pollfd fds[2] = {{inotifyFd_.Get(), POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) return;  // EBADF/EFAULT/ENOMEM: nothing sensible left to wait on
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count;
      while (read(wakeFd_.Get(), &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    if (stop.stop_requested()) return;
    if (n > 0 && (fds[0].revents & POLLIN)) readEvents();

    std::function<void()> due;
    {
      std::lock_guard lock(stateMutex_);
      if (timerArmed_ && Clock::now() >= timerAt_) {
        timerArmed_ = false;
        due = std::move(timerFn_);
        timerFn_ = nullptr;
      }
    }
    if (due) due();
  }
}

void DirWatcher::readEvents() {
  alignas(inotify_event) char buf[64 * 1024];
  while (true) {
    ssize_t n = read(inotifyFd_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: drained
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      // The name is padded with NULs to the record's length.
      std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
      dispatch(ev->wd, ev->mask, name);
    }
  }
}

void DirWatcher::dispatch(int wd, uint32_t mask, std::string_view name) {
  std::vector<std::shared_ptr<const Entry>> targets;
  {
    std::lock_guard lock(stateMutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if ((mask & IN_Q_OVERFLOW) || it->second->wd == wd) targets.push_back(it->second);
      // The kernel dropped this watch (directory removed, file system unmounted).
      if ((mask & IN_IGNORED) && it->second->wd == wd) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& e : targets) {
    if (mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
      onEvent_(WatchEvent{e->handle, (mask & IN_Q_OVERFLOW) ? kOverflow : kDirGone, std::string(), false});
      continue;
    }
    if (e->spec.filter && !e->spec.filter(name)) continue;
    for (const auto& k : kKinds) {
      if (!(mask & k.mask) || !(e->spec.events & k.kind)) continue;
      bool link = (k.kind & kPresentKinds) && isLink(e->spec.dir, name);
      if (link && e->spec.links == Links::kSkip) continue;
      onEvent_(WatchEvent{e->handle, k.kind, std::string(name), link});
    }
  }
}

}  // namespace ordanix::runtime
