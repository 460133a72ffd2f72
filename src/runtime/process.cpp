// Child processes with explicit streams and environment, and reaping within a context.
//
// A child is started with vfork and exec: it shares the parent's memory until the
// exec, so the parent copies no page table, which matters when a large daemon
// starts thousands of children. The child closes every descriptor beyond 0-2
// before the exec. A bounded wait watches a pidfd beside the output pipes and an
// eventfd rung by the stop token, so nothing polls.
#include "runtime/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <climits>
#include <map>
#include <memory>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/scope_guard.h"

extern char** environ;

namespace ordanix::runtime {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The parent's and the child's ends of one standard stream.
struct StreamEnds {
  int parent = -1, child = -1;
};

// What the child does with one standard stream before exec.
enum class ChildStream { kKeep, kNull, kDup, kErrToOut };

// Everything the child needs, prepared before vfork: until exec the child runs on
// this thread's stack in this process's memory, so it makes system calls only
// (no allocation, no lock, no return).
struct ChildPlan {
  // The paths to try in turn: the program itself, or each directory of PATH
  // joined with its name.
  const std::vector<std::string>* candidates = nullptr;
  char* const* argv = nullptr;
  char* const* env = nullptr;
  const char* cwd = nullptr;
  ChildStream streams[3] = {ChildStream::kKeep, ChildStream::kKeep, ChildStream::kKeep};
  int dupFrom[3] = {-1, -1, -1};
  bool resetSignals = false;
  sigset_t mask;     // the child's signal mask at exec
  // Where a failure before or at exec goes: the parent's slot, which the child
  // shares, or else a close-on-exec pipe that an exec that succeeds closes unwritten.
  volatile int* errSlot = nullptr;
  int errFd = -1;
};

// ThreadSanitizer runs vfork as a plain fork, so there the child's memory is its
// own and a failure comes back through the pipe.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildSharesMemory = false;
#else
constexpr bool kChildSharesMemory = true;
#endif

// A shortage that passes (processes, memory, descriptors) is kUnavailable, worth
// another try later; a program that is not there kNotFound; the rest kInternal.
ErrorKind spawnKind(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::kNotFound;
    case EAGAIN:
    case ENOMEM:
    case EMFILE:
    case ENFILE: return ErrorKind::kUnavailable;
    default: return ErrorKind::kInternal;
  }
}

Status setUp(ChildPlan* plan, Stream how, int target, StreamEnds* ends) {
  switch (how) {
    case Stream::kInherit:
      return {};
    case Stream::kNull:
      plan->streams[target] = ChildStream::kNull;
      return {};
    case Stream::kCapture:
    case Stream::kPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        const int err = errno;
        return Fail(Error("pipe: " + ErrnoText(err), spawnKind(err)));
      }
      bool childReads = target == 0;
      ends->parent = childReads ? p[1] : p[0];
      ends->child = childReads ? p[0] : p[1];
      plan->streams[target] = ChildStream::kDup;
      plan->dupFrom[target] = ends->child;
      return {};
    }
  }
  return {};
}

[[noreturn]] void failChild(const ChildPlan& plan, int err) {
  if (plan.errSlot) *plan.errSlot = err;
  else (void)!::write(plan.errFd, &err, sizeof err);
  ::_exit(127);
}

void closeRange(unsigned from, unsigned to) {
  if (from > to) return;
  if (::syscall(SYS_close_range, from, to, 0) == 0) return;
  rlimit lim{};  // a kernel without close_range: close one by one
  const unsigned last = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < to ? lim.rlim_cur - 1 : to;
  for (unsigned fd = from; fd <= last && fd < 1048576; ++fd) ::close(static_cast<int>(fd));
}

// The child between vfork and exec. All signals are blocked on entry (the parent
// blocked them before vfork): a handler of the parent must never run here, so each
// one installed is reset to the default before the mask of the new program is set.
[[noreturn]] void runChild(const ChildPlan& plan) {
  for (int i = 0; i < 3; ++i) {
    switch (plan.streams[i]) {
      case ChildStream::kKeep:
        break;
      case ChildStream::kNull: {
        int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) failChild(plan, errno);
        if (fd != i) {
          if (::dup2(fd, i) < 0) failChild(plan, errno);
          ::close(fd);
        }
        break;
      }
      case ChildStream::kDup:
        if (plan.dupFrom[i] == i) {
          if (::fcntl(i, F_SETFD, 0) < 0) failChild(plan, errno);
        } else if (::dup2(plan.dupFrom[i], i) < 0) {
          failChild(plan, errno);
        }
        break;
      case ChildStream::kErrToOut:
        if (::dup2(1, 2) < 0) failChild(plan, errno);
        break;
    }
  }
  // Nothing but 0-2 and the error pipe survives: a descriptor opened without
  // O_CLOEXEC by any thread, at any moment, never leaks into a child.
  if (plan.errFd < 0) {
    closeRange(3, ~0U);
  } else {
    const auto errFd = static_cast<unsigned>(plan.errFd);
    closeRange(3, errFd - 1);
    closeRange(errFd + 1, ~0U);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) failChild(plan, errno);

  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa{};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;  // glibc's own signals
    const bool toDefault = plan.resetSignals && (sig == SIGPIPE || sig == SIGINT || sig == SIGTERM);
    if (!toDefault && (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL)) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);

  // As a PATH search does: a directory that lacks the program or is not a
  // directory is passed over, a denied one is reported if nothing else runs,
  // and any other failure ends the search.
  int err = ENOENT;
  bool denied = false;
  for (const std::string& path : *plan.candidates) {
    ::execve(path.c_str(), plan.argv, plan.env);
    err = errno;
    if (err == EACCES) denied = true;
    else if (err != ENOENT && err != ENOTDIR) break;
  }
  failChild(plan, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// Where a program named without a slash is looked for: the directories of PATH
// (an empty entry is the working directory), or of the default search path.
std::vector<std::string> searchCandidates(const std::string& prog, bool searchPath) {
  if (!searchPath || prog.find('/') != std::string::npos) return {prog};
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto end = dirs.find(':');
    const std::string_view dir = dirs.substr(0, end);
    out.push_back(dir.empty() ? prog : fmt::format("{}/{}", dir, prog));
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return out;
}

// vfork, not posix_spawn: both share the parent's memory until exec, but
// posix_spawn maps and unmaps a stack for every child, and at a burst of
// thousands of children at one second those map changes serialise on the
// process's memory-map lock. The child here runs on the calling thread's stack,
// which stays suspended until the exec. Gives the child's pid, or the errno
// of what failed (fork, a stream, chdir or exec; a child that failed is reaped).
struct Started {
  pid_t pid = -1;
  int err = 0;
};

Started startChild(ChildPlan& plan) {
  volatile int childErr = 0;
  int errPipe[2] = {-1, -1};
  if (kChildSharesMemory) {
    plan.errSlot = &childErr;
  } else {
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return {.err = errno};
    if (errPipe[1] < 3) {  // standard streams closed: keep the pipe clear of them
      const int moved = ::fcntl(errPipe[1], F_DUPFD_CLOEXEC, 3);
      const int err = errno;
      ::close(errPipe[1]);
      if (moved < 0) {
        ::close(errPipe[0]);
        return {.err = err};
      }
      errPipe[1] = moved;
    }
    plan.errFd = errPipe[1];
  }
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  if (!plan.resetSignals) plan.mask = old;
  const pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int err = 0;
  if (kChildSharesMemory) {
    // vfork returns once the child has exec'd or ended: its slot is final.
    err = childErr;
  } else {
    ::close(errPipe[1]);
    if (pid >= 0) {
      int got;
      ssize_t n;
      do n = ::read(errPipe[0], &got, sizeof got);
      while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(sizeof got)) err = got != 0 ? got : EIO;
    }
    ::close(errPipe[0]);
  }
  if (pid < 0) return {.err = forkErr};
  if (err == 0) return {.pid = pid};
  int raw;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return {.err = err};
}

}  // namespace

std::string ExitStatus::Describe() const {
  return signal ? fmt::format("signal {}", signal) : fmt::format("exit status {}", code);
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this == &o) return *this;
  if (pid_ > 0 && !reaped_) killAndReap();
  closeAll();
  pid_ = std::exchange(o.pid_, -1);
  reaped_ = o.reaped_;
  status_ = o.status_;
  inFd_ = std::exchange(o.inFd_, -1);
  outFd_ = std::exchange(o.outFd_, -1);
  errFd_ = std::exchange(o.errFd_, -1);
  captureOut_ = o.captureOut_;
  captureErr_ = o.captureErr_;
  limit_ = o.limit_;
  out_ = std::move(o.out_);
  err_ = std::move(o.err_);
  name_ = std::move(o.name_);
  return *this;
}

Process::~Process() {
  closeAll();
  if (pid_ > 0 && !reaped_) killAndReap();
}

pid_t Process::Release() {
  closeAll();
  reaped_ = true;
  return std::exchange(pid_, -1);
}

void Process::closeAll() {
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

void Process::killAndReap() {
  ::kill(pid_, SIGKILL);
  (void)reap(true);  // SIGKILL cannot be caught: the only failure left is ECHILD
}

Result<ExitStatus> Process::reap(bool block) {
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r == 0) return Fail("still running", ErrorKind::kUnavailable);
    if (errno == EINTR) continue;
    reaped_ = true;  // nothing left to reap (ECHILD)
    return Fail(ErrnoError("waitpid", errno));
  }
  reaped_ = true;
  status_ = decode(raw);
  return status_;
}

Result<ExitStatus> Process::Wait(const Ctx& ctx) {
  if (reaped_) return status_;
  if (pid_ <= 0) return Fail("no process", ErrorKind::kInvalidInput);
  const bool bounded = ctx.deadline.has_value() || ctx.stop.stop_possible();
  int* captured[2] = {captureOut_ ? &outFd_ : nullptr, captureErr_ ? &errFd_ : nullptr};
  std::string* sinks[2] = {&out_, &err_};
  auto pipesOpen = [&] { return (captured[0] && *captured[0] >= 0) || (captured[1] && *captured[1] >= 0); };

  if (!bounded && !pipesOpen()) return reap(true);

  int pidfd = bounded ? pidfdOpen(pid_) : -1;
  int stopFd = ctx.stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  struct Closer {
    int& a;
    int& b;
    ~Closer() {
      closeFd(a);
      closeFd(b);
    }
  } closer{pidfd, stopFd};
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (stopFd >= 0) {
    int fd = stopFd;
    onStop.emplace(ctx.stop, std::function<void()>([fd] {
                     uint64_t one = 1;
                     (void)!::write(fd, &one, sizeof one);  // a full counter still wakes the poll
                   }));
  }

  bool exited = false;
  // On the heap, and only once a pipe is read: a buffer in this frame would put
  // every callee's frame 64 KiB further down, one more resident stack page in
  // each of the many threads that only reap a child.
  constexpr std::size_t kChunk = 65536;
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (ctx.Done()) {
      killAndReap();
      return Fail(Error::Wrap(name_ + " killed", ctx.Why()));
    }
    if (!pipesOpen()) {
      if (!bounded || exited) return reap(true);
      if (pidfd < 0) {  // no pidfd (old kernel): look now and then
        auto r = reap(false);
        if (r || reaped_) return r;
      }
    }
    pollfd fds[4];
    int slots[4];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (captured[i] && *captured[i] >= 0) {
        fds[n] = {*captured[i], POLLIN, 0};
        slots[n++] = i;
      }
    if (pidfd >= 0 && !exited) {
      fds[n] = {pidfd, POLLIN, 0};
      slots[n++] = 2;
    }
    if (stopFd >= 0) {
      fds[n] = {stopFd, POLLIN, 0};
      slots[n++] = 3;
    }
    int timeout = -1;
    if (ctx.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    if (pidfd < 0 && bounded && !exited && (timeout < 0 || timeout > 20)) timeout = 20;
    int rc = ::poll(fds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      killAndReap();
      return Fail(ErrnoError("poll", err));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      int slot = slots[k];
      if (slot == 2) {
        exited = true;
      } else if (slot < 2) {
        if (!buf) buf = std::make_unique_for_overwrite<char[]>(kChunk);
        ssize_t got = ::read(fds[k].fd, buf.get(), kChunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          closeFd(*captured[slot]);
          continue;
        }
        std::string& sink = *sinks[slot];
        std::size_t room = limit_ > sink.size() ? limit_ - sink.size() : 0;
        sink.append(buf.get(), std::min(room, static_cast<std::size_t>(got)));
      }
    }
  }
}

namespace {

// A child of any of this process's threads, zombies included.
bool hasChildren() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  bool found = false;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = fmt::format("/proc/self/task/{}/children", e->d_name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // a thread that just ended
    char c = 0;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n > 0) {
      found = true;
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

}  // namespace

bool WaitNoChildren(const Ctx& ctx) {
  // Polled: the owners reap in their own threads within milliseconds of the kill,
  // and this runs once, at the end.
  while (hasChildren()) {
    if (ctx.Done()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Result<Process> Spawn(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Fail("spawn: no program given", ErrorKind::kInvalidInput);
  const std::string& prog = o.argv[0];
  auto spawnError = [&](Error reason) { return Fail(Error::Wrap("spawn " + prog, std::move(reason))); };
  if (o.in == Stream::kCapture) return spawnError(Error("standard input cannot be captured", ErrorKind::kInvalidInput));

  ChildPlan plan;
  StreamEnds ends[3];
  bool keepParents = false;  // once spawned, the parent ends belong to the Process
  const base::ScopeGuard cleanup([&] {
    for (auto& end : ends) {
      closeFd(end.child);
      if (!keepParents) closeFd(end.parent);
    }
  });

  Stream how[3] = {o.in, o.out, o.err};
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && o.errToOut) {
      plan.streams[2] = ChildStream::kErrToOut;
      continue;
    }
    if (auto ok = setUp(&plan, how[i], i, &ends[i]); !ok) return spawnError(ok.error());
  }
  if (!o.cwd.empty()) plan.cwd = o.cwd.c_str();
  plan.resetSignals = o.resetSignals;
  sigemptyset(&plan.mask);

  std::vector<char*> argv;
  argv.reserve(o.argv.size() + 1);
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (const std::vector<std::string>* given = o.envRef ? o.envRef : o.env ? &*o.env : nullptr) {
    envp.reserve(given->size() + 1);
    for (const auto& e : *given) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  const std::vector<std::string> candidates = searchCandidates(prog, o.searchPath);
  plan.candidates = &candidates;
  plan.argv = argv.data();
  plan.env = env;

  const Started started = startChild(plan);
  if (started.err != 0)
    return spawnError(Error(ErrnoText(started.err), spawnKind(started.err)));
  const pid_t pid = started.pid;

  Process p;
  p.pid_ = pid;
  p.name_ = prog;
  p.limit_ = o.captureLimit;
  p.inFd_ = ends[0].parent;
  p.outFd_ = ends[1].parent;
  p.errFd_ = ends[2].parent;
  p.captureOut_ = o.out == Stream::kCapture;
  p.captureErr_ = o.err == Stream::kCapture && !o.errToOut;
  keepParents = true;
  return p;
}

Result<RunOutput> RunCapture(const SpawnOptions& options, const Ctx& ctx) {
  auto p = Spawn(options);
  if (!p) return Fail(p.error());
  auto status = p->Wait(ctx);
  if (!status) return Fail(status.error());
  RunOutput r;
  r.status = *status;
  r.out = p->Out();
  r.err = p->Err();
  return r;
}

std::vector<std::string> NormalizeEnv(const std::vector<std::string>& env) {
  auto nameOf = [](const std::string& e) { return std::string_view(e).substr(0, e.find('=')); };
  std::map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < env.size(); ++i) last[nameOf(env[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < env.size(); ++i)
    if (last[nameOf(env[i])] == i) out.push_back(env[i]);
  return out;
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

Result<std::string> FindProgram(std::string_view name, std::string_view searchPath) {
  auto usable = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return Fail("empty program name", ErrorKind::kInvalidInput);
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (usable(path)) return path;
    return Fail(fmt::format("{}: not an executable file", name), ErrorKind::kNotFound);
  }
  std::size_t start = 0;
  for (;;) {
    auto end = searchPath.find(':', start);
    auto dir = searchPath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string path = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (usable(path)) return path;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Fail(fmt::format("{}: executable file not found in search path", name), ErrorKind::kNotFound);
}

}  // namespace ordanix::runtime
