// Fuzzes the two status-page parsers and the %q quoting of a body that does not
// parse: nginx's stub-status scan and php-fpm's JSON status read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/utf8.h"
#include "metric/client/stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace ordanix::metric::client;
  auto stub = parseStubStats(text);
  // The scan fails only with its own prefix.
  if (!stub && stub.error().Text().rfind("failed to scan template metrics: ", 0) != 0) __builtin_trap();
  auto fpm = parseFpmStats(text);
  if (!stub || !fpm) {
    const std::string quoted = ordanix::base::Quote(text);
    // The quoted body always goes into a log line as valid UTF-8 within quotes.
    if (!ordanix::base::IsValidUtf8(quoted) || quoted.size() < 2 || quoted.front() != '"' ||
        quoted.back() != '"') {
      __builtin_trap();
    }
  }
  return 0;
}
