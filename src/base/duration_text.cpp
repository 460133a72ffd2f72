#include "base/duration_text.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace ordanix {
namespace {

// "<whole>[.<frac>]" of `v` units of `scale`, with trailing zeros of the
// fraction dropped. `digits` is log10(scale).
std::string Decimal(uint64_t v, uint64_t scale, int digits) {
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
  return out;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign;
  // The magnitude in unsigned arithmetic, so that the most negative value works.
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    sign = "-";
    u = 0 - u;
  }
  constexpr uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kHour = 60 * kMin;
  if (u < kUs) return sign + std::to_string(u) + "ns";
  if (u < kMs) return sign + Decimal(u, kUs, 3) + "µs";
  if (u < kS) return sign + Decimal(u, kMs, 6) + "ms";
  if (u < kMin) return sign + Decimal(u, kS, 9) + "s";
  std::string out = sign;
  if (u >= kHour) {
    out += std::to_string(u / kHour) + "h";
    u %= kHour;
    out += std::to_string(u / kMin) + "m";
  } else {
    out += std::to_string(u / kMin) + "m";
  }
  u %= kMin;
  return out + Decimal(u, kS, 9) + "s";
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {  // before 1970: floor the seconds
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace ordanix
