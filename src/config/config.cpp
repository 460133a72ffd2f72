// The published configuration record and the lock-free read path of Cfg().
//
// A reload builds a whole record and publishes it under a short publish lock,
// bumping a version counter. Each thread keeps a snapshot of the record it saw
// last, wrapped in a control block of its own, so the common read is one atomic
// load plus an uncontended reference count: readers on many threads never touch a
// shared cache line that a reload or another reader writes.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "config/config.h"
#include "config/internal/store.h"

namespace ordanix::config {
namespace {

std::mutex publishMutex;  // guards current
ConfigPtr current;
std::atomic<uint64_t> version{0};  // 0: nothing published yet

struct ThreadSnapshot {
  uint64_t version = 0;
  ConfigPtr local;  // same record as `current` was, with a thread-private count
};
thread_local ThreadSnapshot snapshot;

ConfigPtr refreshSnapshot() {
  if (version.load(std::memory_order_acquire) == 0) detail::firstAccess();
  ConfigPtr shared;
  uint64_t seen;
  {
    std::lock_guard lock(publishMutex);
    shared = current;
    seen = version.load(std::memory_order_relaxed);
  }
  const Config* record = shared.get();
  snapshot.local = ConfigPtr(record, [keep = std::move(shared)](const Config*) {});
  snapshot.version = seen;
  return snapshot.local;
}

}  // namespace

ConfigPtr Cfg() {
  const uint64_t v = version.load(std::memory_order_acquire);
  if (v != 0 && v == snapshot.version) return snapshot.local;
  return refreshSnapshot();
}

void Publish(Config next) {
  auto record = std::make_shared<const Config>(std::move(next));
  std::lock_guard lock(publishMutex);
  current = std::move(record);
  version.fetch_add(1, std::memory_order_release);
}

namespace detail {
bool Published() { return version.load(std::memory_order_acquire) != 0; }
}  // namespace detail

}  // namespace ordanix::config
