// Pauses on a condition variable with the stop token, so that Stop cuts them.
#include "cronctl/pause.h"

#include <condition_variable>
#include <mutex>

#include "base/random.h"

namespace ordanix::cronctl {

std::chrono::milliseconds PauseBound(int64_t intervalMs, std::size_t tenants) {
  const int64_t bound = intervalMs / (static_cast<int64_t>(tenants) + 1);
  return std::chrono::milliseconds(bound < 100 ? 100 : bound);
}

std::chrono::milliseconds RandomPause(std::chrono::milliseconds bound) {
  if (bound.count() <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(base::Source().Int63() % bound.count());
}

bool PauseFor(std::chrono::milliseconds d, const std::stop_token& stop) {
  if (d.count() <= 0) return !stop.stop_requested();
  std::mutex mu;  // guards nothing: the wait needs one
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, d, [] { return false; });  // only the time or the stop ends it
  return !stop.stop_requested();
}

}  // namespace ordanix::cronctl
