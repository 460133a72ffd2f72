// The systemd integration: unit file, systemctl, interactive detection and the run
// loop of the service.
#include "ordanix/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/fs.h"
#include "runtime/process.h"

namespace ordanix::shell {
namespace {

constexpr const char* kUnitDir = "/etc/systemd/system/";
constexpr const char* kSystemctl = "systemctl";
constexpr std::size_t kMaxCommandOutput = 64 * 1024;

std::string errnoText(int err) { return std::strerror(err); }

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return Fail("the executable's path: readlink /proc/self/exe: " + errnoText(errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

// systemd expands %-specifiers in both lines, C escapes and $VARIABLES in ExecStart; a path
// holding a newline or another control character could add lines of its own.
Result<std::string> escapeConditionPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail("the executable's path holds a control character: " + path);
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

Result<std::string> escapeExecPath(const std::string& path) {
  auto base = escapeConditionPath(path);
  if (!base) return base;
  std::string out;
  for (char c : *base) {
    if (c == '\\') out += "\\\\";
    else if (c == '$') out += "$$";  // no variable expansion in the path
    else if (c == ' ') out += "\\x20";
    else if (c == '"' || c == '\'') out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

std::string trimmed(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  while (!s.empty() && !notSpace(s.back())) s.pop_back();
  std::size_t first = 0;
  while (first < s.size() && !notSpace(s[first])) ++first;
  return s.substr(first);
}

// Runs `prog args...` (looked up on PATH) with the daemon's environment and returns
// its combined output; a start failure or a non-zero status is an error carrying that
// output. Standard input stays the daemon's, so systemctl can still ask for a password
// in a terminal.
Status runCommand(const std::string& prog, const std::vector<std::string>& args) {
  std::string cmdline = prog;
  for (const auto& a : args) cmdline += " " + a;

  runtime::SpawnOptions options;
  options.argv.push_back(prog);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.searchPath = true;
  options.in = runtime::Stream::kInherit;
  options.out = runtime::Stream::kCapture;
  options.errToOut = true;
  options.captureLimit = kMaxCommandOutput;
  auto child = runtime::Spawn(options);
  if (!child) {
    const Error& why = child.error().Cause() ? *child.error().Cause() : child.error();
    return Fail(fmt::format("\"{}\" failed: {}", cmdline, why.Text()));
  }
  auto status = child->Wait(Ctx::Background());
  if (!status) return Fail(fmt::format("\"{}\" failed: {}", cmdline, status.error().Text()));
  if (status->Ok()) return {};

  std::string output = trimmed(child->Out());
  if (output.empty()) return Fail(fmt::format("\"{}\" failed: {}", cmdline, status->Describe()));
  return Fail(fmt::format("\"{}\" failed: {}: {}", cmdline, status->Describe(), output));
}

bool systemdRuns() {
  struct stat st{};
  if (::lstat("/run/systemd/system/", &st) == 0 && S_ISDIR(st.st_mode)) return true;
  std::ifstream comm("/proc/1/comm");
  std::string name;
  return std::getline(comm, name) && name == "systemd";
}

// The stop request: a signal handler writes to a pipe that Run waits on, so the
// signal may land on any thread.
int g_stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  int saved = errno;
  char c = 1;
  ssize_t ignored = ::write(g_stopPipe[1], &c, 1);
  (void)ignored;
  errno = saved;
}

Status installStopHandler() {
  if (g_stopPipe[0] < 0 && ::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return Fail("stop signal pipe: " + errnoText(errno));
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0)
    return Fail("stop signal handler: " + errnoText(errno));
  return {};
}

void waitForStopRequest() {
  pollfd p{g_stopPipe[0], POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, -1);
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) return;  // cannot wait any more: treat as a stop request
  }
}

}  // namespace

ServiceConfig OrdanixService() {
  ServiceConfig c;
  c.Name = "ZQ-ordanix";
  c.DisplayName = "Ordanix for web console";
  c.Description = "ordanix for console";
  c.Dependencies = {"Requires=network.target", "After=network-online.target syslog.target"};
  c.Restart = "on-success";
  c.SuccessExitStatus = "1 2 8 SIGKILL";
  return c;
}

bool IsControlAction(std::string_view arg) {
  for (auto a : ControlAction)
    if (a == arg) return true;
  return false;
}

std::string ValidActionsLine() {
  std::string line = "Valid actions: [";
  for (std::size_t i = 0; i < ControlAction.size(); ++i) {
    if (i) line += ' ';
    line += '"';
    line += ControlAction[i];
    line += '"';
  }
  line += "]\n";
  return line;
}

Result<std::string> UnitFileText(const ServiceConfig& def, const std::string& exe) {
  if (exe.empty() || exe.front() != '/') return Fail("the executable's path is not absolute: " + exe);
  auto condition = escapeConditionPath(exe);
  if (!condition) return std::unexpected(condition.error());
  auto exec = escapeExecPath(exe);
  if (!exec) return std::unexpected(exec.error());

  std::string t;
  t += "[Unit]\n";
  t += "Description=" + def.Description + "\n";
  t += "ConditionFileIsExecutable=" + *condition + "\n";
  for (const auto& dep : def.Dependencies) t += dep + "\n";
  t += "\n[Service]\n";
  t += "StartLimitInterval=5\n";
  t += "StartLimitBurst=10\n";
  t += "ExecStart=" + *exec + "\n";
  t += "Restart=" + def.Restart + "\n";
  t += "SuccessExitStatus=" + def.SuccessExitStatus + "\n";
  t += "RestartSec=120\n";
  t += "EnvironmentFile=-/etc/sysconfig/" + def.Name + "\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

bool InteractiveFrom(const char* invocationId, long parentPid) {
  if (invocationId && *invocationId) return false;
  return parentPid != 1;
}

bool Interactive() { return InteractiveFrom(std::getenv("INVOCATION_ID"), static_cast<long>(::getppid())); }

Result<std::unique_ptr<Service>> Service::New(Interface& program, ServiceConfig def) {
  if (def.Name.empty()) return Fail("the service has no name");
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::string unitPath = base::JoinPath({envOr("ORDANIX_TEST_UNIT_DIR", kUnitDir), def.Name + ".service"});
  std::string systemctl = envOr("ORDANIX_TEST_SYSTEMCTL", kSystemctl);
  return std::unique_ptr<Service>(new Service(program, std::move(def), *exe, std::move(unitPath), std::move(systemctl)));
}

std::string Service::String() const { return def_.DisplayName.empty() ? def_.Name : def_.DisplayName; }

std::string Service::Platform() const { return systemdRuns() ? "linux-systemd" : "linux-standalone"; }

Status Service::systemctl(const std::vector<std::string>& args) const { return runCommand(systemctl_, args); }

Status Service::Install() {
  auto text = UnitFileText(def_, exe_);
  if (!text) return std::unexpected(text.error());

  int fd;
  do {
    fd = ::open(unitPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return Fail("Init already exists: " + unitPath_);
    return Fail("write " + unitPath_ + ": " + errnoText(errno));
  }
  ::fchmod(fd, 0644);  // readable by the service manager whatever the umask
  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(unitPath_.c_str());  // a half-written unit would be worse than none
      return Fail("write " + unitPath_ + ": " + errnoText(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(unitPath_.c_str());
    return Fail("write " + unitPath_ + ": " + errnoText(err));
  }

  if (auto ok = systemctl({"daemon-reload"}); !ok) return ok;
  return systemctl({"enable", unitName()});
}

Status Service::Uninstall() {
  if (auto ok = systemctl({"disable", unitName()}); !ok) return ok;
  if (::unlink(unitPath_.c_str()) != 0) return Fail("remove " + unitPath_ + ": " + errnoText(errno));
  return {};
}

Status Service::Start() { return systemctl({"start", unitName()}); }
Status Service::Stop() { return systemctl({"stop", unitName()}); }
Status Service::Restart() { return systemctl({"restart", unitName()}); }

Status Service::Run() {
  if (auto ok = installStopHandler(); !ok) return ok;
  if (auto ok = program_.Start(*this); !ok) return ok;
  waitForStopRequest();
  return program_.Stop(*this);
}

Result<std::unique_ptr<ServiceLogger>> Service::Logger(std::shared_ptr<ErrorQueue> errs) const {
  if (Interactive()) return NewConsoleLogger();
  return NewJournalLogger(def_.Name, std::move(errs));
}

Status Control(Service& s, std::string_view action) {
  Status result;
  if (action == "start") result = s.Start();
  else if (action == "stop") result = s.Stop();
  else if (action == "restart") result = s.Restart();
  else if (action == "install") result = s.Install();
  else if (action == "uninstall") result = s.Uninstall();
  else result = Fail(fmt::format("Unknown action {}", action));
  if (result) return result;
  return Fail(Error(fmt::format("Failed to {} {}: {}", action, s.String(), result.error().Text()), result.error()));
}

}  // namespace ordanix::shell
