// Allocator settings for the daemon's reads of many rows.
//
// Each large read builds a result of several megabytes (libpq's, then the
// records) and frees it again. With glibc's defaults such blocks are mapped
// afresh and trimmed away on every pass, and every page of them faults in
// again; raising the mmap and trim thresholds once keeps that memory in the
// arena for the next pass. Worker threads allocate from a few shared arenas,
// which follow the same thresholds.
//
//   int main() { ordanix::models::TuneAllocator(); ... }
#pragma once

#include <cstddef>

namespace ordanix::models {

// Blocks below this come from the arena, not from a mapping of their own.
inline constexpr size_t kMmapThreshold = 16u << 20;
// Free memory at the top of an arena kept up to this much before trimming.
inline constexpr size_t kTrimThreshold = 64u << 20;
// At most this many arenas. glibc's default (eight per core) gives each of the
// state pool's many threads an arena of its own, and each arena keeps up to
// kTrimThreshold of free memory: resident memory then grows with the pool.
inline constexpr int kArenaMax = 4;

// Call once at start, before the worker threads. Does nothing (false) when
// malloc is not glibc's (a preloaded or linked tcmalloc).
bool TuneAllocator();

}  // namespace ordanix::models
