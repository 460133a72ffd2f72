// The .env file: NAME=value lines with quoting and escapes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto values = ordanix::config::ParseEnv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (values) {
    for (const auto& [name, value] : *values) {
      if (name.empty()) __builtin_trap();  // a name is never empty
      (void)value;
    }
  }
  return 0;
}
