// KillProcess: a signal to one process named by its pid text, and to no other.
//
// kill(2) with a narrowed number is dangerous: "4294967295" read into a 32-bit
// pid is -1, and kill(-1, SIGKILL) signals every process we may signal; 0 and
// other negatives name process groups. So the text is read as a 64-bit number
// and checked against 1..pid_max before it becomes a pid_t. The signal then goes
// through a pidfd: once opened it names that one process, so a pid reused by a
// new process between the check and the signal is never hit.
//
// The daemon itself (any of its threads) and init are refused: the API runs as
// root, and a kill of either would end or wedge this host's service.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "base/read_file.h"
#include "base/unique_fd.h"
#include "host/systemdctl.h"

namespace ordanix::host {
namespace {

// The kernel's ceiling for pid_max, used when /proc cannot be read.
constexpr int64_t kPidMaxLimit = 4194304;

int64_t PidMax() {
  auto text = base::ReadRegularFile("/proc/sys/kernel/pid_max", {.maxBytes = 64});
  if (!text) return kPidMaxLimit;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || v < 1 || v > kPidMaxLimit) return kPidMaxLimit;
  return v;
}

// The wrappers came with glibc 2.36; the system calls with Linux 5.3.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Process state letter from /proc/<pid>/stat (the field after the parenthesised
// command name, which may itself hold spaces and parentheses); 0 when unreadable.
char ProcState(pid_t pid) {
  auto text = base::ReadRegularFile("/proc/" + std::to_string(pid) + "/stat", {.maxBytes = 4096});
  if (!text) return 0;
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return 0;
  return (*text)[close + 2];
}

}  // namespace

Status KillProcess(std::string_view pidText, bool force) {
  // A decimal integer may carry a "+"; from_chars takes only "-".
  std::string_view digits = pidText;
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] >= '0' && digits[1] <= '9') digits.remove_prefix(1);
  int64_t wide = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), wide);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return Fail("invalid pid \"" + std::string(pidText.substr(0, 32)) + "\": not a decimal number", ErrorKind::kInvalidInput);
  int64_t pidMax = PidMax();
  if (ec == std::errc::result_out_of_range || wide < 1 || wide > pidMax)
    return Fail("invalid pid " + std::string(pidText.substr(0, 32)) + ": outside 1.." + std::to_string(pidMax),
                ErrorKind::kInvalidInput);
  const auto pid = static_cast<pid_t>(wide);
  if (pid == 1) return Fail("refusing to signal process 1: it is the init process", ErrorKind::kInvalidInput);
  if (pid == getpid()) return Fail("refusing to signal process " + std::to_string(pid) + ": it is this daemon", ErrorKind::kInvalidInput);
  // Our threads live as long as their entry here; a thread id signals its whole process.
  if (access(("/proc/self/task/" + std::to_string(pid)).c_str(), F_OK) == 0)
    return Fail("refusing to signal process " + std::to_string(pid) + ": it is a thread of this daemon",
                ErrorKind::kInvalidInput);

  base::UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    int err = errno;
    // EINVAL (older kernels) or ENOENT (newer ones): the pid is a thread, not a process.
    if (err == ESRCH || err == EINVAL || err == ENOENT)
      return Fail("process " + std::to_string(pid) + " does not exist", ErrorKind::kNotFound);
    return Fail(ErrnoError("pidfd_open " + std::to_string(pid), err));
  }
  // An exited process waiting to be reaped still has its pid; it is not live.
  // The check after the read proves the stat we read was this process's: while
  // the pidfd's process is unreaped, its pid cannot have been given to another.
  char state = ProcState(pid);
  if (PidfdSendSignal(pidfd.Get(), 0) < 0 || state == 0 || state == 'Z' || state == 'X')
    return Fail("process " + std::to_string(pid) + " does not exist", ErrorKind::kNotFound);

  if (PidfdSendSignal(pidfd.Get(), force ? SIGKILL : SIGTERM) < 0)
    return Fail(ErrnoError("signal process " + std::to_string(pid), errno));
  return {};
}

}  // namespace ordanix::host
