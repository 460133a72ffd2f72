// Sizes in PostgreSQL's notation: an integer followed by kB, MB, GB or TB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tuner/result.h"

namespace ordanix::tuner {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;
inline constexpr std::uint64_t kTiB = 1024 * kGiB;

// "4GB" -> 4294967296. The unit is required and case-sensitive, as the server
// has it; zero, a sign, a fraction or an overflow are errors naming `what`.
Result<std::uint64_t> ParseSize(std::string_view text, std::string_view what);

// Bytes in the largest unit that divides them exactly ("2GB", "5120kB");
// a value below 1kB or not a whole number of kB is given in kB, rounded down.
std::string FormatSize(std::uint64_t bytes);

// Approximate size for people: "7.8 GB".
std::string HumanSize(std::uint64_t bytes);

// A setting's value as the server would read it, in bytes: a number with an
// optional unit (B, kB, MB, GB, TB), a bare number being in `base_unit` bytes.
// Quotes around the value are allowed. Used to compare current and new values.
Result<std::uint64_t> ParseSettingSize(std::string_view text, std::uint64_t base_unit);

}  // namespace ordanix::tuner
