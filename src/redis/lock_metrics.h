// Distributed-lock acquisitions in the daemon's own metrics, by back end and
// outcome: a section of telemetry/own_metrics.h.
//
//   redis::CountLock(redis::LockBackend::kRedis, redis::LockOutcome::kBusy);
#pragma once

#include <string_view>

namespace ordanix::redis {

enum class LockBackend { kRedis, kRedlock };
// kBusy: another holder has it; kError: the back end could not be asked; kCanceled:
// the wait was cut (a stop), which is no fault of the back end.
enum class LockOutcome { kAcquired, kBusy, kError, kCanceled };

// The label value of each, as exposed.
std::string_view Label(LockBackend b);
std::string_view Label(LockOutcome o);

void CountLock(LockBackend backend, LockOutcome outcome);

}  // namespace ordanix::redis
