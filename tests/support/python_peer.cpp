/*
 * Runs a Python script as a child process and manages its temporary directory, through which both
 * sides talk. Start makes the directory, spawns the script and polls for the file that carries the
 * port, while also watching for an early exit. Stop ends the child before it deletes the
 * directory, and the destructor calls it, so a failed Start is cleaned up the same way. Call Stop
 * before a second Start, which overwrites the directory and process id.
 */
#include "support/python_peer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ordanix::testsupport {

const char* PythonInterpreter() { return "/usr/bin/python3"; }

std::string SourcePath(const std::string& relative) {
  const char* root = std::getenv("ORDANIX_SOURCE_DIR");
  // Without the variable (a test run by hand): the tree this file belongs to.
  std::string base = root && *root ? std::string(root)
                                   : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
  return base + "/" + relative;
}

std::string MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  // This runs from destructors, so file system errors go into ec instead of being thrown.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

PythonPeer::PythonPeer(std::string script, std::vector<std::string> args)
    : script_(std::move(script)), args_(std::move(args)) {}

PythonPeer::~PythonPeer() { Stop(); }

bool PythonPeer::Start(std::string& error, std::chrono::milliseconds wait) {
  if (access(PythonInterpreter(), X_OK) != 0) {
    error = std::string(PythonInterpreter()) + " not found";
    return false;
  }
  dir_ = MakeTempDir("ordanix-peer");
  if (dir_.empty()) {
    error = "cannot make a temporary directory";
    return false;
  }
  std::vector<std::string> argv{PythonInterpreter(), script_, "--dir", dir_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> cargv;
  // These pointers refer into the strings of argv, which must stay unchanged until posix_spawn
  // returns.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = dir_ + "/peer.log";
  // Standard output is opened first and then duplicated onto standard error, so both share one
  // file offset and don't overwrite each other.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int rc = posix_spawn(&pid_, PythonInterpreter(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    error = std::string("posix_spawn: ") + std::strerror(rc);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string port = ReadFile("port");
    if (!port.empty()) {
      port_ = std::atoi(port.c_str());
      return port_ > 0;
    }
    int status = 0;
    // The child has been reaped here, so its id is cleared; otherwise Stop could signal an
    // unrelated process that got the same number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error = "peer exited early: " + ReadFile("peer.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = "peer did not report its port in time: " + ReadFile("peer.log");
  return false;
}

void PythonPeer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      // 0 means still running; an error other than EINTR means there is no such child left to wait
      // for.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  RemoveTree(dir_);
  dir_.clear();
}

std::string PythonPeer::ReadFile(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void PythonPeer::WriteFile(const std::string& name, const std::string& text) const {
  // The temporary file is in the same directory, so the rename replaces the target in one step.
  // The inner scope closes and flushes the stream before that.
  const std::string tmp = dir_ + "/" + name + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), (dir_ + "/" + name).c_str());
}

}  // namespace ordanix::testsupport
