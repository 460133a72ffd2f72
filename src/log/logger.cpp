// The daemon's logger: level filter, encoding and the two destinations (standard
// output first, then the rotating file), plus the process-wide instance.
#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/stdout.h"
#include "log/encoder.h"
#include "log/install.h"
#include "log/rotating_file.h"

namespace ordanix::log {
namespace {

[[noreturn]] void EndProcess(Level level) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (level == Level::Fatal) ::_exit(1);  // like an exit without unwinding: other threads keep their state
  std::abort();
}

std::atomic<const Logger*> current{nullptr};
std::atomic<ErrorTap> errorTap{nullptr};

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

void Logger::Encode(std::string& out, Level level, std::string_view msg, std::span<const Field> fields) const {
  if (core_.json) {
    encoding::EncodeJson(out, level, msg, serviceMember_, fields);
  } else {
    encoding::EncodeText(out, level, msg, fields);
  }
}

void Logger::WriteEntries(std::string_view text, std::span<const size_t> ends) const {
  if (text.empty()) return;
  if (core_.toStdout) base::WriteStdout(text);
  if (core_.file) core_.file->WriteEntries(text, ends);
}

void Logger::Write(Level level, std::string_view msg, std::span<const Field> fields) const {
  if (Enabled(level)) {
    thread_local std::string line;
    line.clear();
    Encode(line, level, msg, fields);
    if (core_.toStdout) base::WriteStdout(line);
    if (core_.file) core_.file->Write(line);
    if (line.capacity() > (1u << 16)) std::string().swap(line);  // a rare giant entry keeps no memory
    if (level >= Level::Error) {
      if (auto tap = errorTap.load(std::memory_order_acquire)) tap(level, msg, fields);
    }
  }
  if (level >= Level::DPanic) EndProcess(level);
}

Batch::Batch(const Logger& logger, Level level)
    : logger_(logger), level_(level), on_(logger.Enabled(level) && level < Level::DPanic) {}

void Batch::add(std::string_view msg, std::span<const Field> fields) {
  if (level_ >= Level::Error) {
    // Error entries also go to the error tap, one by one: keep their order.
    Flush();
    logger_.Write(level_, msg, fields);
    return;
  }
  logger_.Encode(text_, level_, msg, fields);
  ends_.push_back(text_.size());
  if (text_.size() >= kFlushAt) Flush();
}

void Batch::Flush() {
  if (ends_.empty()) return;
  logger_.WriteEntries(text_, ends_);
  text_.clear();
  ends_.clear();
}

void Logger::Sync() const {
  if (core_.toStdout) base::WriteStdout({});  // flushes stdio under the stdout lock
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

void SetErrorTap(ErrorTap tap) { errorTap.store(tap, std::memory_order_release); }

}  // namespace ordanix::log
