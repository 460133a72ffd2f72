// Fuzzes the kubeconfig reader: any bytes must come back as a configuration or
// an error, never a crash, an exception or a hang; an accepted configuration
// must satisfy the reader's own promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/k8s/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ordanix::services::k8s;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = LoadKubeConfigFromBytes(in);
  if (cfg) {
    if (cfg->Host.empty() || cfg->Namespace.empty()) __builtin_trap();
    if (cfg->CertData.empty() != cfg->KeyData.empty()) __builtin_trap();
    if (cfg->BearerToken.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
    if (cfg->Insecure && !cfg->CAData.empty()) __builtin_trap();
  } else if (cfg.error().Text().empty()) {
    __builtin_trap();
  }
  return 0;
}
