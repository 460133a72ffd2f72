// The common request envelope that most RPC parameters start with, and the
// endpoint of every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace ordanix::rpcs {

struct CommonParams {
  std::string Signature;  // always empty
  int64_t Timestamp = 0;  // seconds since 1970-01-01 UTC
  std::string Nonce;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("signature", &CommonParams::Signature),
                      json::Field("timestamp", &CommonParams::Timestamp), json::Field("nonce", &CommonParams::Nonce)};
  }
};

struct CommonReq {
  std::string CcUUID;
  std::optional<CommonParams> RpcCommonParams;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("cc_uuid", &CommonReq::CcUUID),
                      json::Field("rpc_common_params", &CommonReq::RpcCommonParams)};
  }
};

// Head of several replies.
struct CommonRes {
  int64_t Code = 0;
  std::string Message;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &CommonRes::Code), json::Field("message", &CommonRes::Message)};
  }
};

// A fresh envelope: the clock, then a RandId nonce.
CommonReq GenCommonReq(std::string_view ccUUID);
// The JSON text of GenCommonReq(ccUUID).
std::string genCommonReqStr(std::string_view ccUUID);

// "%s://%s:%d/RPC2", an IPv6 literal in brackets (net::UrlAuthority). The calls
// refuse an address that is no host (net::CheckUrlHost) before they build it.
std::string Endpoint(std::string_view protocol, std::string_view address, int64_t port);

}  // namespace ordanix::rpcs
