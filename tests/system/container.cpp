#include "system/container.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace ordanix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSuite = "bookworm";
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kNspawnRun = "/run/systemd/nspawn";

bool OnPath(const std::string& name) { return !Tool(name).empty(); }

// The Debian mirror the host itself uses (its bookworm entry), so that the tree comes
// from where the host's packages come from.
std::string Mirror() {
  if (const char* m = std::getenv("ORDANIX_SYSTEM_MIRROR"); m && *m) return m;
  std::vector<fs::path> files = {"/etc/apt/sources.list"};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/etc/apt/sources.list.d", ec)) files.push_back(e.path());
  static const std::regex deb(R"(^\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+bookworm\s)");
  static const std::regex uris(R"(^\s*URIs:\s*(\S+))");
  for (const auto& f : files) {
    if (f.extension() != ".list" && f.extension() != ".sources") continue;
    std::ifstream in(f);
    bool bookworm = false;
    std::string uri;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, deb) && m[1].str().find("security") == std::string::npos) return m[1].str();
      if (std::regex_search(line, m, uris)) uri = m[1].str();
      if (line.find("Suites:") != std::string::npos && line.find(" bookworm") != std::string::npos) bookworm = true;
      // A stanza ends at a blank line.
      if (line.find_first_not_of(" \t") == std::string::npos) {
        if (bookworm && !uri.empty() && uri.find("security") == std::string::npos) return uri;
        bookworm = false;
        uri.clear();
      }
    }
    if (bookworm && !uri.empty() && uri.find("security") == std::string::npos) return uri;
  }
  return "http://deb.debian.org/debian";
}

// FNV-1a, so the key of a package list is the same from run to run.
std::string KeyOf(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::ostringstream out;
  out << std::hex << h;
  return out.str();
}

// The first mount point at or below `dir` in this process's view, "" when none.
std::string MountBelow(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    if (point == dir || point.rfind(dir + "/", 0) == 0) return point;
  }
  return "";
}

std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// For the signal handler: what to kill and remove when the test is interrupted.
std::atomic<pid_t> g_helper{-1};
char g_propagate[256];
char g_lock[256];

void OnInterrupt(int sig) {
  pid_t helper = g_helper.load();
  // The helper's death kills nspawn, and with it the whole PID namespace.
  if (helper > 0) ::kill(helper, SIGKILL);
  if (g_propagate[0]) ::rmdir(g_propagate);
  if (g_lock[0]) ::unlink(g_lock);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string Tool(const std::string& name) {
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string SystemTestMissing() {
  if (::geteuid() != 0) return "needs root to boot a container with systemd-nspawn";
  if (!OnPath("systemd-nspawn")) return "systemd-nspawn is missing (package systemd-container, scripts/install-deps.sh)";
  for (const char* tool : {"debootstrap", "nsenter", "unshare", "setpriv", "curl", "dpkg-deb"})
    if (!OnPath(tool)) return std::string(tool) + " is missing (scripts/install-deps.sh)";
  return "";
}

std::string EnsureRootTree(const std::string& cacheDir, std::vector<std::string> packages, std::string& why) {
  std::sort(packages.begin(), packages.end());
  packages.erase(std::unique(packages.begin(), packages.end()), packages.end());
  std::string list;
  for (const auto& p : packages) list += (list.empty() ? "" : ",") + p;
  const std::string key = std::string(kSuite) + "-minbase-" + KeyOf(list);
  const fs::path tree = fs::path(cacheDir) / key;
  if (fs::exists(tree / ".ordanix-packages") && ReadFile(tree / ".ordanix-packages") == list + "\n") return tree;

  // Another package list's tree is of no further use: 300 MB each. Never remove
  // below a mount point (a host's /dev bound into a tree would go with it).
  std::error_code ec;
  fs::create_directories(cacheDir, ec);
  if (std::string mounted = MountBelow(fs::canonical(cacheDir, ec)); !mounted.empty()) {
    why = "something is mounted in the tree cache, not touching it: " + mounted;
    return "";
  }
  for (const auto& e : fs::directory_iterator(cacheDir, ec)) fs::remove_all(e.path(), ec);
  const fs::path partial = tree.string() + ".partial";
  RunOptions o;
  o.timeout = 600s;
  o.env["LANG"] = "C.UTF-8";
  // In mount and PID namespaces of its own that die with the test: debootstrap's
  // mounts (proc, sys) in the tree never show on the host, even when it is killed.
  RunResult r = Run({Tool("setpriv"), "--pdeathsig", "KILL", "--", Tool("unshare"), "--mount", "--propagation",
                     "private", "--pid", "--fork", "--kill-child=SIGKILL", Tool("debootstrap"), "--variant=minbase",
                     "--include=" + list, kSuite, partial, Mirror()},
                    o);
  if (r.status != 0) {
    fs::remove_all(partial, ec);
    why = "debootstrap failed (" + std::to_string(r.status) + "): " + r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0) + r.err;
    return "";
  }
  // The marker says the tree is whole; a debootstrap cut short leaves only .partial.
  WriteFile(partial / ".ordanix-packages", list + "\n");
  fs::rename(partial, tree, ec);
  if (ec) {
    why = "rename " + partial.string() + ": " + ec.message();
    return "";
  }
  return tree;
}

std::unique_ptr<Container> Container::Boot(const std::string& tree, const std::string& hostDir, std::string& why) {
  std::unique_ptr<Container> c(new Container());
  c->machine_ = "ordanix-systest-" + std::to_string(::getpid());
  struct stat st{};
  if (::stat(tree.c_str(), &st) == 0)
    c->lockFile_ = std::string(kNspawnRun) + "/locks/inode-" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Left by a run that was killed outright: its processes died with it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(std::string(kNspawnRun) + "/propagate", ec)) {
    const std::string name = e.path().filename();
    if (name.rfind("ordanix-systest-", 0) != 0) continue;
    const std::string pid = name.substr(std::string("ordanix-systest-").size());
    if (!fs::exists("/proc/" + pid)) fs::remove_all(e.path(), ec);
  }
  const std::string prop = std::string(kNspawnRun) + "/propagate/" + c->machine_;
  snprintf(g_propagate, sizeof(g_propagate), "%s", prop.c_str());
  snprintf(g_lock, sizeof(g_lock), "%s", c->lockFile_.c_str());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, OnInterrupt);

  // setpriv: the helper gets SIGKILL when the test dies; unshare --kill-child then
  // kills nspawn, the first process of the new PID namespace, and the kernel ends
  // every process below it. The console goes to a file: a full pipe would stall
  // the container's init.
  const std::string log = fs::path(hostDir) / "nspawn.log";
  const std::string cmd =
      "exec setpriv --pdeathsig KILL -- unshare --pid --fork --kill-child=SIGKILL "
      "systemd-nspawn --quiet --register=no --keep-unit --volatile=overlay --console=passive "
      "--machine=\"$1\" --bind-ro=\"$2\":/mnt/host -D \"$3\" -b > \"$2/nspawn.log\" 2>&1";
  c->nspawn_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", cmd, "sh", c->machine_, hostDir, tree});
  g_helper = c->nspawn_->Pid();

  // setpriv execs unshare (same pid) -> nspawn -> the container's init.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && c->init_ < 0) {
    // nspawn's own helper children come and go first; the init is systemd.
    for (pid_t nspawn : Children(c->nspawn_->Pid()))
      for (pid_t init : Children(nspawn))
        if (ReadFile("/proc/" + std::to_string(init) + "/comm") == "systemd\n") c->init_ = init;
    if (c->init_ < 0) std::this_thread::sleep_for(50ms);
  }
  if (c->init_ < 0) {
    why = "the container's init did not start: " + ReadFile(log);
    return nullptr;
  }
  // Right after the exec, systemd has no bus socket yet: ask again until it answers.
  RunResult up;
  const auto booted = std::chrono::steady_clock::now() + 90s;
  do {
    up = c->Sh("systemctl is-system-running --wait", 90s);
    if (up.out == "running\n" || up.out == "degraded\n") break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < booted);
  if (up.out != "running\n" && up.out != "degraded\n") {
    why = "the container did not boot: " + up.out + up.err + "\n" + ReadFile(log);
    return nullptr;
  }
  return c;
}

Container::~Container() { Stop(); }

RunResult Container::Sh(const std::string& script, std::chrono::milliseconds timeout) const {
  RunOptions o;
  o.timeout = timeout;
  return Run({Tool("nsenter"), "-t", std::to_string(init_), "-m", "-u", "-i", "-n", "-p", "--", "/usr/bin/env", "-i", kPath,
              "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive", "/bin/sh", "-c", script},
             o);
}

std::string Container::Root() const { return "/proc/" + std::to_string(init_) + "/root"; }

void Container::Stop() {
  if (!nspawn_) return;
  if (init_ > 0) (void)Sh("systemctl poweroff", 10s);
  if (nspawn_->Wait(30s) < 0) {
    nspawn_->Signal(SIGKILL);
    (void)nspawn_->Wait(10s);
  }
  nspawn_.reset();
  g_helper = -1;
  std::error_code ec;
  fs::remove_all(std::string(kNspawnRun) + "/propagate/" + machine_, ec);
  if (!lockFile_.empty()) fs::remove(lockFile_, ec);
  g_propagate[0] = g_lock[0] = '\0';
  init_ = -1;
}

}  // namespace ordanix::testing
