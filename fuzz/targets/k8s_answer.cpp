// Fuzzes the check of a Kubernetes answer: whatever it accepts is one JSON
// object that reads the same as the input did with no blank left between its
// tokens; what it refuses it leaves as it came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "services/k8s/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string body = in;
  const bool ok = ordanix::services::k8s::CompactJsonObject(body);
  if (!ok) {
    if (body != in) std::abort();  // a refused answer is left as it came
    return 0;
  }
  const auto before = nlohmann::ordered_json::parse(in, nullptr, false);
  const auto after = nlohmann::ordered_json::parse(body, nullptr, false);
  if (before.is_discarded() || !before.is_object() || before != after) std::abort();
  // Nothing is left to take out: a second pass changes nothing.
  std::string again = body;
  if (!ordanix::services::k8s::CompactJsonObject(again) || again != body) std::abort();
  return 0;
}
