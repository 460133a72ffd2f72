// The daemon's logger: level filter, encoding and the two destinations (standard
// output first, then the rotating file), plus the process-wide instance.
#include "log/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "log/encoder.h"
#include "log/install.h"
#include "log/rotating_file.h"

namespace ordanix::log {
namespace {

// Keeps lines from different threads whole should the kernel take a line in parts.
std::mutex stdoutLock;

// A reader that went away must not end the process with SIGPIPE: the signal is
// held back for this thread during the write and a SIGPIPE the write raised is
// taken off again.
void WriteStdout(std::string_view line) {
  std::lock_guard lock(stdoutLock);
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  std::fflush(stdout);  // what others printed through stdio goes first
  bool broken = false;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) broken = true;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (broken && !wasPending) {
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

[[noreturn]] void EndProcess(Level level) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (level == Level::Fatal) ::_exit(1);  // like an exit without unwinding: other threads keep their state
  std::abort();
}

std::atomic<const Logger*> current{nullptr};

const Logger& Nowhere() {
  static const Logger* nowhere = new Logger();  // never destroyed: threads may log during exit
  return *nowhere;
}

}  // namespace

Logger::Logger() = default;

Core newCore(Level lowest, std::shared_ptr<Sink> rotatingFile, bool toStdout, bool json) {
  Core core;
  core.lowest = static_cast<int>(lowest);
  core.json = json;
  core.toStdout = toStdout;
  core.file = std::move(rotatingFile);
  return core;
}

Logger::Logger(std::string serviceName, Core core) : core_(std::move(core)) {
  if (core_.json) {
    serviceMember_ = ",\"serviceName\":\"";
    encoding::AppendEscaped(serviceMember_, serviceName);
    serviceMember_ += '"';
  }
}

Logger::~Logger() = default;

void Logger::Write(Level level, std::string_view msg, std::span<const Field> fields) const {
  if (Enabled(level)) {
    thread_local std::string line;
    line.clear();
    if (core_.json) {
      encoding::EncodeJson(line, level, msg, serviceMember_, fields);
    } else {
      encoding::EncodeText(line, level, msg, fields);
    }
    if (core_.toStdout) WriteStdout(line);
    if (core_.file) core_.file->Write(line);
    if (line.capacity() > (1u << 16)) std::string().swap(line);  // a rare giant entry keeps no memory
  }
  if (level >= Level::DPanic) EndProcess(level);
}

void Logger::Sync() const {
  if (core_.toStdout) {
    std::lock_guard lock(stdoutLock);
    std::fflush(stdout);
  }
  if (core_.file) core_.file->WaitIdle();
}

std::unique_ptr<Logger> NewLogger(std::string serviceName, Level lowest, const Rotation& rotation, bool toStdout,
                                  bool json) {
  std::shared_ptr<Sink> file;
  if (!rotation.file.empty()) file = std::make_shared<Sink>(rotation);
  return std::make_unique<Logger>(std::move(serviceName), newCore(lowest, std::move(file), toStdout, json));
}

Level LevelFor(int configured) {
  // Below -1 everything passes, above 5 nothing; keep within the level's range.
  return static_cast<Level>(std::clamp(configured - 1, -2, 6));
}

const Logger& L() {
  const Logger* l = current.load(std::memory_order_acquire);
  return l != nullptr ? *l : Nowhere();
}

void Install(std::unique_ptr<Logger> logger) {
  // Loggers are never destroyed: another thread may still be writing through the
  // reference L() gave it.
  static std::mutex retiredLock;
  static auto* retired = new std::vector<std::unique_ptr<Logger>>();
  std::lock_guard lock(retiredLock);
  current.store(logger.get(), std::memory_order_release);
  if (logger) retired->push_back(std::move(logger));
}

void SetForTesting(std::unique_ptr<Logger> logger) { Install(std::move(logger)); }

}  // namespace ordanix::log
