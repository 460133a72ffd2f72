// The process's random draws: random texts for nonces (RandId from the OS random
// source, RandStr from the process-wide locked pseudo-random source seeded from
// the clock at start), and RandomBelow for pauses, jitter, picks and tokens.
//
//   auto pause = std::chrono::milliseconds(base::RandomBelow(800));  // 0..799 ms
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <string>

namespace ordanix::base {

// The process-wide pseudo-random source: non-negative 63-bit values, one draw at a
// time under its lock.
class LockedSource {
 public:
  explicit LockedSource(uint64_t seed);
  int64_t Int63();
  void Seed(uint64_t seed);

 private:
  std::mutex lock_;  // guards source_
  std::mt19937_64 source_;
};

// Made on first use, seeded with the clock in nanoseconds since 1970-01-01 UTC.
LockedSource& Source();

// n characters of "0-9a-zA-Z"; empty for n <= 0.
std::string RandStr(int64_t n);

// 16 lowercase hexadecimal characters from the OS random source; RandStr(16) when
// that source fails.
std::string RandId();

// A uniform integer in [0, n), 0 for n == 0. Each thread draws from its own
// generator, seeded from the OS random source (so processes differ); no lock.
uint64_t RandomBelow(uint64_t n);

// RandId with another byte source (true when `out` was filled): a source read
// ahead, as the RPC envelope's nonces are, or one of a test.
std::string RandIdFrom(const std::function<bool(std::span<unsigned char> out)>& read);

}  // namespace ordanix::base
