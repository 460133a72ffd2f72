#include "support/log_capture.h"

#include <thread>

#include "log/logger.h"
#include "support/json_lines.h"

namespace ordanix::testsupport {

LogCapture::LogCapture() {
  file_ = dir_.Path() + "/ordanix.log";
  log::Rotation r;
  r.file = file_;
  log::SetForTesting(log::NewLogger("ordanix", log::Level::Debug, r, false, true));
}

LogCapture::~LogCapture() { log::SetForTesting(nullptr); }

std::vector<nlohmann::json> LogCapture::Entries() const { return JsonLines(testing::ReadFile(file_)); }

std::vector<nlohmann::json> LogCapture::WithMsg(const std::string& msg) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Entries()) {
    if (e.value("msg", "") == msg) out.push_back(std::move(e));
  }
  return out;
}

bool LogCapture::WaitMsg(const std::string& msg, std::size_t count, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (WithMsg(msg).size() >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ordanix::testsupport
