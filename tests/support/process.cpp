#include "support/process.h"

#include "runtime/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <stdexcept>

extern char** environ;

namespace ordanix::testing {
namespace {

std::vector<std::string> buildEnv(const RunOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : o.unsetEnv) env.erase(name);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  runtime::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.env = buildEnv(options);
  spawn.cwd = options.cwd;
  spawn.in = spawn.out = spawn.err = runtime::Stream::kPipe;
  spawn.resetSignals = false;  // children see the test's own signal state, as before
  auto child = runtime::Spawn(spawn);
  if (!child) throw std::runtime_error(child.error().Text());
  int in = child->TakeIn();
  outFd_ = child->TakeOut();
  errFd_ = child->TakeErr();
  pid_ = child->Release();
  const char* p = options.input.data();
  size_t left = options.input.size();
  while (left > 0) {
    ssize_t n = write(in, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(in);
}

Child::~Child() {
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int raw;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Child::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return;
  int rc = poll(fds, n, static_cast<int>(timeout.count()));
  if (rc <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    bool isOut = fds[i].fd == outFd_;
    if (got <= 0) {
      close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
      continue;
    }
    (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
  }
}

bool Child::WaitFor(const std::string& text, std::chrono::milliseconds timeout, bool fromErr, size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if ((fromErr ? err_ : out_).find(text, from) != std::string::npos) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (outFd_ < 0 && errFd_ < 0) return false;
    pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(50)));
  }
}

void Child::Signal(int sig) {
  if (!done_ && pid_ > 0) kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done_) {
    int raw;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      done_ = true;
      status_ = statusOf(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    pump(std::chrono::milliseconds(20));
  }
  while (outFd_ >= 0 || errFd_ >= 0) pump(std::chrono::milliseconds(200));
  return status_;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  Child child(argv, options);
  RunResult result;
  result.status = child.Wait(options.timeout);
  if (result.status == -1) {
    result.timedOut = true;
    child.Signal(SIGKILL);
    result.status = child.Wait(std::chrono::seconds(5));
  }
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ordanix-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BuiltProgram(const std::string& name) {
  const char* dir = std::getenv("ORDANIX_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/" + name;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace ordanix::testing
