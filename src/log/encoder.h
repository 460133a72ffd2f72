// Line encoding of log entries: JSON objects ("level", "time", "msg", then the
// service name and the caller's fields) or tab-separated text.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace ordanix::log::encoding {

// "debug", "info", ... "fatal"; any other value gets "unknown".
std::string_view LevelName(Level level);

// `text` as a JSON string body (no quotes): quote, backslash and control
// characters escaped, invalid UTF-8 replaced by the escape "\ufffd"
// (base/json_escape.h).
void AppendEscaped(std::string& out, std::string_view text);

// Shortest decimal that reads back as `value`, never in exponent form;
// NaN and infinities as the texts "NaN", "+Inf", "-Inf" (quoted).
void AppendFloat(std::string& out, double value);

// Local time as 2024-03-05T14:07:09.123+0800 ("Z" for a zero offset), for the
// time given as seconds and nanoseconds since 1970. Not cached.
void AppendTime(std::string& out, const timespec& ts);

// The same for now, cached per thread for the current second.
void AppendNow(std::string& out);

// Texts of a field are written up to this many bytes; a longer one keeps its
// first kFieldTextHeadBytes and last kFieldTextTailBytes (cut on character
// boundaries) with " ... (N bytes in all) ... " between them. What fields carry
// from outside (a status page quoted in an error, whose reason follows the
// quote; a proxy's reply at debug level) must not turn one entry into megabytes
// of log.
inline constexpr size_t kMaxFieldTextBytes = 4096;
inline constexpr size_t kFieldTextHeadBytes = 3072;
inline constexpr size_t kFieldTextTailBytes = 1024;

// The two parts of a text that are written for a field: the whole text and an
// empty tail up to kMaxFieldTextBytes, else the head and the tail above.
struct FieldTextCut {
  std::string_view head;
  std::string_view tail;
};
FieldTextCut CutFieldText(std::string_view text);

// One field value as JSON (texts quoted and cut as above, durations as seconds).
void AppendValue(std::string& out, const Field& field);

// A whole line, "\n" included. `serviceMember` is the ready-made
// `,"serviceName":"..."` member (JSON only).
void EncodeJson(std::string& out, Level level, std::string_view msg, std::string_view serviceMember,
                std::span<const Field> fields);
void EncodeText(std::string& out, Level level, std::string_view msg, std::span<const Field> fields);

}  // namespace ordanix::log::encoding
