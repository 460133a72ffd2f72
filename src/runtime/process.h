// Starting programs without a shell, and reaping them.
//
// Spawn starts argv[0] with exactly the arguments and environment given (no shell,
// so blanks and quotes in arguments are plain bytes), optionally in another
// directory, with each standard stream on /dev/null, inherited, captured into a
// string, or a pipe the caller drives. Every other descriptor is closed in the
// child. Wait reaps it, within a context: at the deadline or a stop request the
// child is killed, reaped, and a time-out (or cancel) error returned. A Process
// dropped before it was reaped kills and reaps its child, so none is left behind.
//
//   runtime::SpawnOptions o;
//   o.argv = {phpPath, entry, "cron", "index", "cc_uuid", ccUuid};
//   o.env = runtime::NormalizeEnv(childEnv);   // the last PATH= wins
//   auto proc = runtime::Spawn(o);
//   if (!proc) return fatal(proc.error());
//   auto status = proc->Wait(Ctx::Background());
//   if (!status || !status->Ok()) ...
//
//   auto out = runtime::RunCapture({.argv = {"/bin/uname", "-r"}, .out = runtime::Stream::kCapture},
//                                 Ctx::WithTimeout(std::chrono::seconds(5)));
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ordanix::runtime {

enum class Stream {
  kNull,     // /dev/null
  kInherit,  // the parent's descriptor
  kCapture,  // collected by Wait into Out()/Err() (not for stdin)
  kPipe,     // a pipe whose parent end the caller takes (TakeIn/TakeOut/TakeErr)
};

struct SpawnOptions {
  std::vector<std::string> argv{};              // argv[0] is the program's path
  std::optional<std::vector<std::string>> env{};  // "NAME=value" entries; nullopt = the daemon's own
  // Borrowed instead of `env` when set (it must outlive the Spawn call): a
  // caller that starts many children with one environment copies nothing.
  const std::vector<std::string>* envRef = nullptr;
  std::string cwd{};                            // "" = the daemon's
  Stream in = Stream::kNull, out = Stream::kNull, err = Stream::kNull;
  bool errToOut = false;       // standard error goes where standard output goes
  bool searchPath = false;     // argv[0] without '/' is looked up on the daemon's PATH
  bool resetSignals = true;    // the child starts with no signal blocked and default
                               // SIGPIPE, SIGINT and SIGTERM, whatever the daemon set
  std::size_t captureLimit = 16 * 1024 * 1024;  // bytes kept per captured stream; the rest is read and dropped
};

struct ExitStatus {
  int code = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, or 0
  bool Ok() const { return code == 0; }
  // "exit status N" or "signal N".
  std::string Describe() const;
};

class Process {
 public:
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills and reaps a child not yet reaped

  // Reads the captured streams until they close and reaps the child. At the end of
  // `ctx` the child is killed and reaped and the error is ctx's (kind kTimeout for
  // the deadline). Retries on EINTR. Calling it again returns the same status.
  Result<ExitStatus> Wait(const Ctx& ctx);

  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

  // Gives the child up: the caller reaps it (and owns the kPipe ends it took).
  // Captured streams are closed.
  pid_t Release();

  // The parent ends of kPipe streams; the caller owns (and closes) them.
  int TakeIn() { return take(inFd_); }
  int TakeOut() { return take(outFd_); }
  int TakeErr() { return take(errFd_); }

 private:
  friend Result<Process> Spawn(const SpawnOptions& options);
  Process() = default;
  static int take(int& fd) {
    int f = fd;
    fd = -1;
    return f;
  }
  void closeAll();
  void killAndReap();
  Result<ExitStatus> reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  bool captureOut_ = false, captureErr_ = false;
  std::size_t limit_ = 0;
  std::string out_, err_;
  std::string name_;  // argv[0], for error texts
};

// Starts the child. The error's text is "spawn <argv0>: <reason>"; its cause holds
// the reason alone (the strerror text). Its kind: kUnavailable for a shortage
// that passes (EAGAIN, ENOMEM, EMFILE, ENFILE from the fork, a pipe, opening
// /dev/null or the exec), kNotFound for a program that is not there, else
// kInternal (not executable, not a program, ...).
Result<Process> Spawn(const SpawnOptions& options);

struct RunOutput {
  ExitStatus status;
  std::string out, err;
};

// Spawn and Wait; the outputs are those of kCapture streams.
Result<RunOutput> RunCapture(const SpawnOptions& options, const Ctx& ctx);

// Keeps only the last entry of each name, in the order of those last entries:
// glibc's getenv returns the first, so an override appended at the end would
// otherwise be invisible to the child.
std::vector<std::string> NormalizeEnv(const std::vector<std::string>& env);

// The daemon's current environment as "NAME=value" entries.
std::vector<std::string> CurrentEnv();

// Waits until this process has no child left, not even one that ended and is not
// reaped yet; false at the end of `ctx`. For a shutdown that killed its children:
// it ends only once their owners reaped them, so nothing of it outlives it.
bool WaitNoChildren(const Ctx& ctx);

// The arguments joined with single blanks, unquoted: the command as the logs show it.
std::string CommandLine(const std::vector<std::string>& argv);

// The first executable regular file `name` in the ':'-separated `searchPath` (an
// empty element is the working directory); `name` with a '/' is checked as it is.
Result<std::string> FindProgram(std::string_view name, std::string_view searchPath);

}  // namespace ordanix::runtime
