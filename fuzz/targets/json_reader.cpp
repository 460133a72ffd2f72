// Fuzzes the case-insensitive JSON reader with the reply records of the RPC
// client, and writing back what was read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "base/json.h"
#include "rpcs/rpc_client.h"
#include "rpcs/schedule_server.h"

namespace {

template <class T>
void ReadWrite(std::string_view text) {
  auto r = ordanix::json::Read<T>(text);
  if (!r) return;
  const std::string again = ordanix::json::Write(*r);
  // What we write must read back.
  if (!ordanix::json::Read<T>(again)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace ordanix::rpcs;
  ReadWrite<RuleStateResp>(text);
  ReadWrite<ScheduleSvrStateResp>(text);
  ReadWrite<PingRes>(text);
  ReadWrite<ActiveNodeStateResp>(text);
  ReadWrite<RuleStatus>(text);
  ReadWrite<NodeStatus>(text);
  ReadWrite<std::map<std::string, RuleState>>(text);
  if (auto any = ordanix::json::ParseAny(text)) (void)ordanix::json::Dump(*any);
  return 0;
}
