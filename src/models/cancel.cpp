// The bounded cancel helpers and the statement watchdog; see cancel.h.
#include "models/cancel.h"

#include <atomic>
#include <system_error>

namespace ordanix::models {
namespace {

// Trivially destructible, so a helper still blocked at exit never touches a
// destroyed object.
std::atomic<int> gInFlight{0};

}  // namespace

bool StartCancel(std::function<void()> cancel) {
  for (int n = gInFlight.load(); ;) {
    if (n >= kMaxCancelsInFlight) return false;
    if (gInFlight.compare_exchange_weak(n, n + 1)) break;
  }
  // Detached, not owned: the cancel call has no time limit, so an owner joining
  // it at exit could hang there; the in-flight cap bounds what can be left.
  try {
    std::thread([cancel = std::move(cancel)] {
      cancel();
      gInFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    gInFlight.fetch_sub(1);
    return false;
  }
  return true;
}

int CancelsInFlight() { return gInFlight.load(); }

Watchdog::~Watchdog() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

Watchdog::Watch Watchdog::Arm(Clock::time_point deadline, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  const uint64_t id = nextId_++;
  const bool earliest = armed_.empty() || deadline < armed_.begin()->first;
  watches_.emplace(id, armed_.emplace(deadline, Entry{id, std::move(fire)}));
  if (earliest) cv_.notify_one();
  return Watch(this, id);
}

bool Watchdog::Watch::Disarm() {
  if (dog_ == nullptr) return false;
  Watchdog* dog = dog_;
  dog_ = nullptr;
  return dog->Disarm(id_);
}

bool Watchdog::Disarm(uint64_t id) {
  std::lock_guard lock(mu_);
  auto w = watches_.find(id);
  if (w == watches_.end()) return false;
  const bool fired = w->second == armed_.end();
  if (!fired) armed_.erase(w->second);
  watches_.erase(w);
  return fired;
}

void Watchdog::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (armed_.empty()) {
      cv_.wait(lock, stop, [this] { return !armed_.empty(); });
      continue;
    }
    const auto first = armed_.begin()->first;
    if (Clock::now() < first) {
      // Woken early by an earlier deadline, a stop or spuriously: look again.
      cv_.wait_until(lock, stop, first, [this, first] { return !armed_.empty() && armed_.begin()->first < first; });
      continue;
    }
    auto node = armed_.extract(armed_.begin());
    watches_[node.mapped().id] = armed_.end();
    node.mapped().fire();  // under the lock: Disarm waits for it
  }
}

}  // namespace ordanix::models
