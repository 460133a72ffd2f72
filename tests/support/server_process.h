// What the server fixtures share: a temporary directory, a free loopback port,
// running a command with a bound and capturing its output, waiting for a port,
// and skipping a test when a server binary is missing (failing instead in CI).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace ordanix::testsupport {

// True when the environment says CI=true: a missing server then fails the test.
bool InCi();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Makes the directory (and its contents from now on) usable by `user`.
  void ChownTo(const std::string& user) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now, and a whole file's
// bytes: the helpers every test program shares.
using ::ordanix::testing::FreePort;
using ::ordanix::testing::ReadFile;

struct CommandResult {
  int exitCode = -1;  // -1: did not end in time or could not start
  std::string output; // standard output and standard error together
};
// Runs argv (no shell), killing it after `timeout`. `env` entries (NAME=value)
// are added to the current environment.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& env = {});

// A child process started in the background and ended (SIGTERM, then SIGKILL)
// when this object goes.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess() { Stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // Output goes to `logFile`.
  bool Start(const std::vector<std::string>& argv, const std::string& logFile);
  bool Running();
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// The first of `candidates` that is an executable file.
std::optional<std::string> FindExecutable(const std::vector<std::string>& candidates);

}  // namespace ordanix::testsupport

// In a test body: skip (or, in CI, fail) when `missing` (an optional reason) is set.
#define ORDANIX_SKIP_IF_MISSING(missing)                                                   \
  do {                                                                                     \
    if (auto ordanix_missing_ = (missing)) {                                               \
      if (::ordanix::testsupport::InCi()) FAIL() << "required in CI: " << *ordanix_missing_; \
      GTEST_SKIP() << *ordanix_missing_;                                                   \
    }                                                                                      \
  } while (0)
