// glibc's mallopt thresholds; see allocator.h.
#include "models/allocator.h"

#include <dlfcn.h>
#include <malloc.h>

namespace ordanix::models {

bool TuneAllocator() {
  // tcmalloc defines mallopt as a no-op; it is found by its own entry point.
  if (::dlsym(RTLD_DEFAULT, "tc_malloc") != nullptr) return false;
  const bool mmap = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
  const bool trim = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) == 1;
  const bool arenas = ::mallopt(M_ARENA_MAX, kArenaMax) == 1;
  return mmap && trim && arenas;
}

}  // namespace ordanix::models
