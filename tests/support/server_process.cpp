// Process and directory helpers of the server fixtures.
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ordanix::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow from the strings in `v`, so `v` must outlive the result and stay unchanged.
// execvp needs the closing null to find the end of the list.
std::vector<char*> CArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// waitpid until `deadline`; the exit status, or nullopt when still running.
std::optional<int> WaitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A death by signal is reported as a shell does: SIGKILL (9) gives 128 + 9 = 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // An error such as ECHILD counts as ended, with status -1, so callers stop waiting.
    if (r < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so a deadline already reached still gets one look at the child;
    // Running() depends on that.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool InCi() {
  const char* ci = std::getenv("CI");
  // Only the exact text counts: CI=1 or CI=TRUE gives false.
  return ci != nullptr && std::string_view(ci) == "true";
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp fills in the X's in place, hence the writable buffer. On failure path_ stays empty and
  // the destructor removes nothing.
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::ChownTo(const std::string& user) const {
  passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return;
  std::error_code ec;
  ::chown(path_.c_str(), pw->pw_uid, pw->pw_gid);
  // The walk doesn't descend into symlinked directories, and lchown changes a link itself, so
  // nothing outside the tree changes owner through a link.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid);
  }
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& env) {
  CommandResult result;
  int pipefd[2];
  // Close-on-exec drops the child's original pipe ends at exec, while the dup2 copies stay open.
  // The parent therefore sees end of file once the command and whatever inherited its output have
  // closed them.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return result;
  }
  // The child leads its own process group, so a time-out can kill its descendants through -pid.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::dup2(pipefd[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    auto args = CArgs(argv);
    ::execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent; 127 is the shell's
    // code for a command not found.
    _exit(127);
  }
  ::close(pipefd[1]);
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Whole milliseconds only: 0.4 ms left becomes 0 and ends the reading.
    if (left <= 0) break;
    pollfd p{pipefd[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buf, static_cast<size_t>(got));
  }
  ::close(pipefd[0]);
  // End of output isn't the end of the process, so the exit is awaited under the same deadline.
  auto status = WaitUntil(pid, deadline);
  if (!status) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Reaps the killed child, so no zombie is left.
    WaitUntil(pid, Clock::now() + std::chrono::seconds(5));
    result.exitCode = -1;
    result.output += "\n(killed after the time-out)";
    return result;
  }
  result.exitCode = *status;
  return result;
}

bool BackgroundProcess::Start(const std::vector<std::string>& argv, const std::string& logFile) {
  // pid_ holds a single child, so an earlier one is ended first.
  Stop();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setpgid(0, 0);
    int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    auto args = CArgs(argv);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  // True means only that the fork worked; a failed exec shows later as an exit with 127.
  pid_ = pid;
  return true;
}

bool BackgroundProcess::Running() {
  if (pid_ < 0) return false;
  if (auto st = WaitUntil(pid_, Clock::now())) {
    // The child is reaped and its pid may be reused, so Stop() must not signal it.
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM went to the child alone; the whole group gets SIGKILL only once `grace` has passed.
  if (!WaitUntil(pid_, Clock::now() + grace)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    WaitUntil(pid_, Clock::now() + std::chrono::seconds(5));
  }
  pid_ = -1;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Each attempt uses a new socket, since one whose connect failed can't be relied on for
    // another try.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<std::string> FindExecutable(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return std::nullopt;
}

}  // namespace ordanix::testsupport
