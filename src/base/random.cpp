// Random texts and draws; see random.h.
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

namespace ordanix::base {

LockedSource::LockedSource(uint64_t seed) : source_(seed) {}

int64_t LockedSource::Int63() {
  std::lock_guard guard(lock_);
  return static_cast<int64_t>(source_() >> 1);
}

void LockedSource::Seed(uint64_t seed) {
  std::lock_guard guard(lock_);
  source_.seed(seed);
}

LockedSource& Source() {
  static LockedSource source(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return source;
}

std::string RandStr(int64_t n) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto& src = Source();
  int64_t v = src.Int63();
  int remain = 10;
  for (int64_t pos = n - 1; pos >= 0;) {
    if (remain == 0) {
      v = src.Int63();
      remain = 10;
    }
    const auto i = static_cast<size_t>(v & 0x3F);
    if (i < 62) {
      out[static_cast<size_t>(pos)] = kAlphabet[i];
      --pos;
    }
    v >>= 6;
    --remain;
  }
  return out;
}

namespace {

bool ReadOsRandom(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t r = getrandom(out.data() + done, out.size() - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string RandIdFrom(const std::function<bool(std::span<unsigned char>)>& read) {
  unsigned char bytes[16];
  if (!read(bytes)) return RandStr(16);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string RandId() { return RandIdFrom(ReadOsRandom); }

uint64_t RandomBelow(uint64_t n) {
  if (n == 0) return 0;
  thread_local std::mt19937_64 gen = [] {
    std::seed_seq::result_type seed[8];
    if (!ReadOsRandom({reinterpret_cast<unsigned char*>(seed), sizeof seed})) {
      std::random_device rd;
      for (auto& s : seed) s = rd();
    }
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937_64(seq);
  }();
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

}  // namespace ordanix::base
