// The configuration file: TOML text -> settings -> the decoded record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ordanix::config::Settings settings;
  settings.exeDir = "/opt/ordanix/bin";
  try {
    settings.file = std::make_shared<const toml::table>(toml::parse(text, std::string_view("vokt.toml")));
  } catch (const toml::parse_error&) {
    return 0;
  }
  auto decoded = ordanix::config::Decode(settings);
  (void)decoded;
  return 0;
}
