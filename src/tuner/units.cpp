// Parsing and printing of PostgreSQL sizes.
#include "tuner/units.h"

#include <array>
#include <charconv>
#include <utility>

namespace ordanix::tuner {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t bytes;
};

// Largest first, so that formatting picks the biggest exact unit.
constexpr std::array<Unit, 4> kUnits{{{"TB", kTiB}, {"GB", kGiB}, {"MB", kMiB}, {"kB", kKiB}}};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "123 MB" into 123 and "MB"; false when there are no leading digits or
// the number overflows.
bool SplitNumber(std::string_view s, std::uint64_t& number, std::string_view& unit) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  if (ec != std::errc{} || end == s.data()) return false;
  unit = Trim(std::string_view(end, s.data() + s.size() - end));
  return true;
}

bool Multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

Result<std::uint64_t> ParseSize(std::string_view text, std::string_view what) {
  std::string_view s = Trim(text);
  auto bad = [&]() {
    return Fail("invalid {} \"{}\": expected a whole number followed by kB, MB, GB or TB, e.g. 4GB", what, text);
  };
  if (s.empty() || s.front() < '0' || s.front() > '9') return bad();
  std::uint64_t number = 0;
  std::string_view unit;
  if (!SplitNumber(s, number, unit)) return Fail("invalid {} \"{}\": the number is too large", what, text);
  for (const Unit& u : kUnits) {
    if (unit != u.name) continue;
    std::uint64_t bytes = 0;
    if (!Multiply(number, u.bytes, bytes)) return Fail("invalid {} \"{}\": the size is too large", what, text);
    if (bytes == 0) return Fail("invalid {} \"{}\": the size must be greater than zero", what, text);
    return bytes;
  }
  return bad();
}

std::string FormatSize(std::uint64_t bytes) {
  for (const Unit& u : kUnits) {
    if (bytes >= u.bytes && bytes % u.bytes == 0) return fmt::format("{}{}", bytes / u.bytes, u.name);
  }
  return fmt::format("{}kB", bytes / kKiB);
}

std::string HumanSize(std::uint64_t bytes) {
  for (const Unit& u : kUnits) {
    if (bytes >= u.bytes) return fmt::format("{:.2f} {}", static_cast<double>(bytes) / static_cast<double>(u.bytes), u.name);
  }
  return fmt::format("{} bytes", bytes);
}

Result<std::uint64_t> ParseSettingSize(std::string_view text, std::uint64_t base_unit) {
  std::string_view s = Trim(text);
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = Trim(s.substr(1, s.size() - 2));
  std::uint64_t number = 0;
  std::string_view unit;
  if (!SplitNumber(s, number, unit)) return Fail("not a size: \"{}\"", text);
  std::uint64_t scale = 0;
  if (unit.empty()) {
    scale = base_unit;
  } else if (unit == "B") {
    scale = 1;
  } else {
    for (const Unit& u : kUnits) {
      if (unit == u.name) scale = u.bytes;
    }
  }
  std::uint64_t bytes = 0;
  if (scale == 0 || !Multiply(number, scale, bytes)) return Fail("not a size: \"{}\"", text);
  return bytes;
}

}  // namespace ordanix::tuner
