// Password input. Echo is turned off before the prompt is written, so nothing
// typed after the prompt appears on the terminal.
#include "passwd/read_password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/crypt.h"
#include "passwd/encrypt.h"

namespace ordanix::passwd {

namespace {

// The terminal state a signal handler puts back before the signal ends the program.
// Written before the handlers are installed, read only by them.
struct termios savedTerm;
volatile sig_atomic_t savedFd = -1;

extern "C" void restoreAndRaise(int sig) {
  if (savedFd >= 0) tcsetattr(savedFd, TCSAFLUSH, &savedTerm);
  signal(sig, SIG_DFL);
  raise(sig);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Echo off for the life of the object.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (tcgetattr(fd, &before_) != 0) {
      error_ = errno;
      return;
    }
    saved_ = true;
    savedTerm = before_;
    savedFd = fd;
    struct sigaction sa {};
    sa.sa_handler = restoreAndRaise;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    struct termios quiet = before_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) error_ = errno;
  }
  ~NoEcho() {
    if (!saved_) return;
    tcsetattr(fd_, TCSAFLUSH, &before_);
    savedFd = -1;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  int error() const { return error_; }

 private:
  int fd_;
  struct termios before_ {};
  bool saved_ = false;
  int error_ = 0;
};

// One line, without its line feed; false at end of input before a line feed.
Result<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) {
      if (line.empty()) return Fail("no password given (end of input)", ErrorKind::kInvalidInput);
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
    if (line.size() > kMaxPasswordBytes) {
      config::Wipe(line);
      return Fail("the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes",
                  ErrorKind::kInvalidInput);
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result<std::string> ReadAll(int fd) {
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // One line feed (two bytes) beyond the bound is still a password of the bound.
    if (text.size() > kMaxPasswordBytes + 2) {
      config::Wipe(text);
      return Fail("the input is longer than " + std::to_string(kMaxPasswordBytes) + " bytes",
                  ErrorKind::kInvalidInput);
    }
  }
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

Result<std::string> ReadFromTerminal(int fd, int promptFd) {
  NoEcho noEcho(fd);
  if (noEcho.error() != 0) return Fail(std::string("cannot turn echo off: ") + std::strerror(noEcho.error()));
  writeAll(promptFd, "Password: ");
  auto first = readLine(fd);
  writeAll(promptFd, "\n");
  if (!first) return first;
  writeAll(promptFd, "Again: ");
  auto second = readLine(fd);
  writeAll(promptFd, "\n");
  if (!second) {
    config::Wipe(*first);
    return second;
  }
  const bool same = *first == *second;
  config::Wipe(*second);
  if (!same) {
    config::Wipe(*first);
    return Fail("the two passwords differ", ErrorKind::kInvalidInput);
  }
  return first;
}

Result<std::string> ReadPassword(int fd, int promptFd) {
  if (isatty(fd)) return ReadFromTerminal(fd, promptFd);
  return ReadAll(fd);
}

}  // namespace ordanix::passwd
