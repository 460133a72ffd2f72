// RPC calls in the daemon's own metrics: calls by method and outcome and their
// durations, a section of telemetry/own_metrics.h.
//
//   rpcs::ObserveRpcCall("node.ping", rpcs::RpcOutcomeOf(result), elapsed);
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace ordanix::rpcs {

enum class RpcOutcome { kOk, kError, kTimeout };

// The label value of each outcome, as exposed.
std::string_view Label(RpcOutcome o);

void ObserveRpcCall(std::string_view method, RpcOutcome outcome, std::chrono::nanoseconds duration);

// kTimeout for an error of that kind, kError for any other, kOk for a value.
template <class T>
RpcOutcome RpcOutcomeOf(const Result<T>& r) {
  if (r) return RpcOutcome::kOk;
  return r.error().Kind() == ErrorKind::kTimeout ? RpcOutcome::kTimeout : RpcOutcome::kError;
}

}  // namespace ordanix::rpcs
