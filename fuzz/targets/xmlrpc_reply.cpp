// Fuzzes the XML-RPC reply parser and what follows it for "any value" replies:
// the conversion to JSON text and the case-insensitive read into a reply record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "rpcs/schedule_server.h"
#include "rpcs/xmlrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  {
    // The calls' own path: parsed in the reply's bytes, a scalar wanted.
    std::string owned(body);
    ordanix::rpcs::xmlrpc::Value scalar;
    (void)ordanix::rpcs::xmlrpc::ParseResponseInPlace(owned, scalar, true);
  }
  auto value = ordanix::rpcs::xmlrpc::ParseResponse(body);
  if (!value) return 0;
  auto text = ordanix::rpcs::xmlrpc::ToJson(*value);
  if (!text) return 0;
  (void)ordanix::json::Read<ordanix::rpcs::RuleStateResp>(*text);
  (void)ordanix::json::Read<ordanix::rpcs::ScheduleSvrStateResp>(*text);
  return 0;
}
