#include "rpcs/helper.h"

#include <chrono>

#include <fmt/format.h>

#include "common/random.h"

namespace ordanix::rpcs {

CommonReq GenCommonReq(std::string_view ccUUID) {
  const auto now = std::chrono::system_clock::now();
  CommonParams params;
  params.Nonce = common::RandId();
  params.Timestamp = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return CommonReq{std::string(ccUUID), std::move(params)};
}

std::string genCommonReqStr(std::string_view ccUUID) { return json::Write(GenCommonReq(ccUUID)); }

std::string Endpoint(std::string_view protocol, std::string_view address, int64_t port) {
  return fmt::format("{}://{}:{}/RPC2", protocol, address, port);
}

}  // namespace ordanix::rpcs
