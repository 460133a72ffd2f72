// Running programs under test: a finished run with its outputs, or a child that
// keeps running while the test reads its standard output.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ordanix::testing {

struct RunOptions {
  std::string cwd;                           // "" = inherit
  std::map<std::string, std::string> env;    // added to (or replacing in) the inherited environment
  std::vector<std::string> unsetEnv;         // removed from the inherited environment
  std::string input;                         // written to standard input, then closed
  std::chrono::milliseconds timeout{30000};  // the child is killed after this
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A running child; its output is collected as it comes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until standard output (or error, with fromErr) contains `text` at or after
  // byte `from`; false on time-out.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout, bool fromErr = false, size_t from = 0);
  void Signal(int sig);
  // Waits for the end; returns the status (128 + signal when killed), -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  pid_t Pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  int status_ = -1;
  bool done_ = false;
};

// A fresh temporary directory, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);

// build/bin/<name>, from the ORDANIX_BINARY_DIR that ctest sets.
std::string BuiltProgram(const std::string& name);

// A loopback TCP port that was free a moment ago.
int FreePort();

}  // namespace ordanix::testing
