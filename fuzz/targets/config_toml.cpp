// The configuration file: TOML text -> settings -> the decoded record, through the
// same nesting guard and error masking as loading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/decode.h"
#include "config/toml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ordanix::config::Settings settings;
  settings.exeDir = "/opt/ordanix/bin";
  auto parsed = ordanix::config::ParseConfigText(text, "vokt.toml");
  if (!parsed) {
    if (parsed.error().Text().empty()) __builtin_trap();  // an error always says what failed
    return 0;
  }
  settings.file = *parsed;
  auto decoded = ordanix::config::Decode(settings);
  (void)decoded;  // only that decoding any parsed table is safe
  return 0;
}
