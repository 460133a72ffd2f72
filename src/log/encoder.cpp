// Line encoding of log entries. Everything appends to a caller's buffer so that a
// whole entry is one contiguous text for a single write.
#include "log/encoder.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json_escape.h"

namespace ordanix::log::encoding {
namespace {

void Append2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "2024-03-05T14:07:09" into p (19 characters) and the zone ("Z" or "+0800") into
// zone; returns the zone's length.
size_t FormatSecond(time_t sec, char* p, char* zone) {
  tm t{};
  if (localtime_r(&sec, &t) == nullptr) {
    std::memcpy(p, "0000-00-00T00:00:00", 19);
    zone[0] = 'Z';
    return 1;
  }
  const int year = t.tm_year + 1900;
  if (year < 0 || year > 9999) {
    std::memcpy(p, "0000-00-00T00:00:00", 19);
  } else {
    Append2(p, year / 100);
    Append2(p + 2, year % 100);
    p[4] = '-';
    Append2(p + 5, t.tm_mon + 1);
    p[7] = '-';
    Append2(p + 8, t.tm_mday);
    p[10] = 'T';
    Append2(p + 11, t.tm_hour);
    p[13] = ':';
    Append2(p + 14, t.tm_min);
    p[16] = ':';
    Append2(p + 17, t.tm_sec);
  }
  long off = t.tm_gmtoff;
  if (off / 60 == 0) {
    zone[0] = 'Z';
    return 1;
  }
  zone[0] = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  const long minutes = off / 60;
  Append2(zone + 1, static_cast<int>(minutes / 60 % 100));
  Append2(zone + 3, static_cast<int>(minutes % 60));
  return 5;
}

void AppendMillis(std::string& out, long nanos) {
  const int ms = static_cast<int>(nanos / 1000000);
  char buf[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                 static_cast<char>('0' + ms % 10)};
  out.append(buf, 4);
}

template <class T>
void AppendInteger(std::string& out, T value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendFields(std::string& out, std::span<const Field> fields, bool leadingComma) {
  for (const Field& f : fields) {
    if (leadingComma) out += ',';
    leadingComma = true;
    out += '"';
    AppendEscaped(out, f.key);
    out += "\":";
    AppendValue(out, f);
  }
}

// Durations below this many nanoseconds have at most 15 significant digits, so
// the exact decimal of ns / 1e9 is also the shortest form of that double.
constexpr int64_t kExactDurationBound = 1'000'000'000'000'000;

void AppendDuration(std::string& out, int64_t ns) {
  if (ns <= -kExactDurationBound || ns >= kExactDurationBound) {
    AppendFloat(out, static_cast<double>(ns) / 1e9);
    return;
  }
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  AppendInteger(out, ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  if (frac == 0) return;
  int digits = 9;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  char buf[10];
  buf[0] = '.';
  for (int i = digits; i >= 1; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(buf, static_cast<size_t>(digits) + 1);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "unknown";
}

void AppendEscaped(std::string& out, std::string_view text) {
  base::AppendJsonEscaped(out, text, base::InvalidUtf8::kEscape);
}

void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[400];  // the longest fixed form of a double is about 330 characters
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) {
    out += '0';
    return;
  }
  out.append(buf, r.ptr);
}

void AppendTime(std::string& out, const timespec& ts) {
  char head[19];
  char zone[5];
  const size_t zoneLen = FormatSecond(ts.tv_sec, head, zone);
  out.append(head, 19);
  AppendMillis(out, ts.tv_nsec);
  out.append(zone, zoneLen);
}

void AppendNow(std::string& out) {
  // The zone offset only changes on whole seconds, so one conversion per thread
  // and second serves every entry of that second.
  struct Cache {
    time_t sec = -1;
    char head[19];
    char zone[5];
    size_t zoneLen = 0;
  };
  thread_local Cache cache;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cache.sec) {
    cache.zoneLen = FormatSecond(ts.tv_sec, cache.head, cache.zone);
    cache.sec = ts.tv_sec;
  }
  out.append(cache.head, 19);
  AppendMillis(out, ts.tv_nsec);
  out.append(cache.zone, cache.zoneLen);
}

FieldTextCut CutFieldText(std::string_view text) {
  if (text.size() <= kMaxFieldTextBytes) return {text, {}};
  auto continuation = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  // Neither cut splits a character: at most three continuation bytes follow a lead byte.
  size_t head = kFieldTextHeadBytes;
  for (int i = 0; i < 3 && head > 0 && continuation(head); ++i) --head;
  size_t tail = text.size() - kFieldTextTailBytes;
  for (int i = 0; i < 3 && tail < text.size() && continuation(tail); ++i) ++tail;
  return {text.substr(0, head), text.substr(tail)};
}

void AppendValue(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Text: {
      const FieldTextCut cut = CutFieldText(f.text);
      out += '"';
      AppendEscaped(out, cut.head);
      if (cut.head.size() < f.text.size()) {
        out += " ... (";
        AppendInteger(out, static_cast<int64_t>(f.text.size()));
        out += " bytes in all) ... ";
        AppendEscaped(out, cut.tail);
      }
      out += '"';
      return;
    }
    case Field::Kind::Int: AppendInteger(out, f.integer); return;
    case Field::Kind::Bool: out += f.flag ? "true" : "false"; return;
    case Field::Kind::Float: AppendFloat(out, f.number); return;
    case Field::Kind::Duration: AppendDuration(out, f.integer); return;
  }
}

void EncodeJson(std::string& out, Level level, std::string_view msg, std::string_view serviceMember,
                std::span<const Field> fields) {
  out += "{\"level\":\"";
  out += LevelName(level);
  out += "\",\"time\":\"";
  AppendNow(out);
  out += "\",\"msg\":\"";
  AppendEscaped(out, msg);
  out += '"';
  out += serviceMember;
  AppendFields(out, fields, true);
  out += "}\n";
}

void EncodeText(std::string& out, Level level, std::string_view msg, std::span<const Field> fields) {
  AppendNow(out);
  out += '\t';
  out += LevelName(level);
  out += '\t';
  AppendEscaped(out, msg);
  if (!fields.empty()) {
    out += "\t{";
    AppendFields(out, fields, false);
    out += '}';
  }
  out += '\n';
}

}  // namespace ordanix::log::encoding
