// The .env grammar. Values may be passwords: errors name the line, never its text.
#include "config/env_file.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/read_file.h"
#include "base/stdout.h"

namespace ordanix::config {
namespace {

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Result<std::string> parseValue(std::string_view raw, int line) {
  std::string_view v = trim(raw);
  if (v.empty()) return std::string();
  const char quote = v.front();
  if (quote != '\'' && quote != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == quote) {
      if (!trim(v.substr(i + 1)).empty())
        return Fail(fmt::format(".env line {}: unexpected characters after the closing quote", line));
      return out;
    }
    if (quote == '"' && c == '\\' && i + 1 < v.size()) {
      char next = v[i + 1];
      if (next == '\\' || next == '"') {
        out += next;
        ++i;
        continue;
      }
      if (next == 'n') {
        out += '\n';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return Fail(fmt::format(".env line {}: unterminated quoted value", line));
}

}  // namespace

Result<EnvValues> ParseEnv(std::string_view text) {
  EnvValues values;
  int lineNo = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ") || line.starts_with("export\t")) line = trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return Fail(fmt::format(".env line {}: expected NAME=value", lineNo));
    std::string_view name = trim(line.substr(0, eq));
    if (name.empty()) return Fail(fmt::format(".env line {}: missing name before '='", lineNo));
    auto value = parseValue(line.substr(eq + 1), lineNo);
    if (!value) return Fail(value.error());
    values[upper(name)] = std::move(*value);
  }
  return values;
}

Result<EnvValues> LoadEnvFile(const std::string& path) {
  auto result = [&]() -> Result<EnvValues> {
    auto text = base::ReadRegularFile(path, {.lowerCaseReason = true});
    if (!text) return Fail(text.error());
    return ParseEnv(*text);
  }();
  if (!result) base::PrintLine(result.error().Text());
  std::fflush(stdout);
  return result;
}

}  // namespace ordanix::config
