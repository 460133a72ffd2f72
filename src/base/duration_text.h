// Texts of durations and points in time for log fields and messages, one form
// for every module.
//
//   DurationText(1500ms)  -> "1.5s"      DurationText(250ms) -> "250ms"
//   DurationText(812us)   -> "812µs"     DurationText(90s)   -> "1m30s"
//   TimeText(t)           -> "2024-05-01T10:00:00.4Z"
#pragma once

#include <chrono>
#include <string>

namespace ordanix {

// A decimal number with a unit: "ns" below 1 µs, "µs" below 1 ms, "ms" below
// 1 s, "s" below 1 min, then hours, minutes and seconds ("2h0m5.25s"). The
// fraction keeps every significant digit and drops trailing zeros; 0 is "0s";
// a negative duration is the same text with a leading "-".
std::string DurationText(std::chrono::nanoseconds d);

// A point in time in UTC as RFC 3339 with the fraction of a second trimmed of
// trailing zeros (none when whole): the form of a time inside a message.
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace ordanix
