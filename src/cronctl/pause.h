// The random pauses that spread a burst of work: between tenant starts in a
// refresh, and before a distributed PHP job takes its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace ordanix::cronctl {

// The bound of the pause between two tenant starts: interval / (tenants + 1),
// at least 100 ms.
std::chrono::milliseconds PauseBound(int64_t intervalMs, std::size_t tenants);

// A whole number of milliseconds in [0, bound); 0 when bound <= 0.
std::chrono::milliseconds RandomPause(std::chrono::milliseconds bound);

// Sleeps for `d` unless `stop` is requested first; false when stopped.
bool PauseFor(std::chrono::milliseconds d, const std::stop_token& stop);

}  // namespace ordanix::cronctl
