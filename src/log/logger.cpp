// Provisional logger: every entry point defined; the full encoder and rotating
// sink follow.
#include "log/logger.h"

#include <cstdlib>
#include <cstdio>
#include <mutex>

namespace ordanix::log {

class Sink {
 public:
  virtual ~Sink() = default;
};

Logger::Logger() = default;
Logger::Logger(std::string serviceName, Level lowest, std::shared_ptr<Sink> file, bool toStdout, bool json)
    : serviceName_(std::move(serviceName)), lowest_(static_cast<int>(lowest)), file_(std::move(file)),
      toStdout_(toStdout), json_(json) {}
Logger::~Logger() = default;

void Logger::Write(Level level, std::string_view msg, std::span<const Field>) const {
  if (toStdout_) {
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fputc('\n', stdout);
  }
  if (level == Level::Fatal) std::exit(1);
  if (level == Level::DPanic || level == Level::Panic) std::abort();
}

void Logger::Sync() const { std::fflush(stdout); }

std::unique_ptr<Logger> NewLogger(std::string serviceName, Level lowest, const Rotation&, bool toStdout, bool json) {
  return std::make_unique<Logger>(std::move(serviceName), lowest, nullptr, toStdout, json);
}

namespace {
std::unique_ptr<Logger>& Current() {
  static std::unique_ptr<Logger> current = std::make_unique<Logger>();
  return current;
}
}  // namespace

const Logger& L() { return *Current(); }

void Init() {}

void SetForTesting(std::unique_ptr<Logger> logger) {
  if (logger) Current() = std::move(logger);
}

}  // namespace ordanix::log
