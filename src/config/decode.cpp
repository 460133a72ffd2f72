// Settings -> Config: weak typing in the way the file format has always been read
// (texts for numbers and flags, a comma-separated text for a list).
#include "config/decode.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "base/fs.h"
#include "config/fields.h"
#include "config/print.h"

namespace ordanix::config {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The six spellings each of true and false that the configuration accepts.
std::optional<bool> parseBool(std::string_view s) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (s == y) return true;
  for (auto n : no)
    if (s == n) return false;
  return std::nullopt;
}

// An integer that fits in `bits`: an optional sign, the base from a 0x/0o/0b/0
// prefix (else ten), underscores between digits only with a prefix.
std::optional<int64_t> parseInt(std::string_view s, int bits) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = false;
    if (prefixed) s.remove_prefix(2);
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!prefixed && base != 8) return std::nullopt;
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return std::nullopt;
      continue;
    }
    digits += s[i];
  }
  if (digits.empty()) return base == 8 && !prefixed ? std::optional<int64_t>(0) : std::nullopt;
  unsigned long long mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  const unsigned long long limit = 1ULL << (bits - 1);
  if (neg ? mag > limit : mag >= limit) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

std::string formatFloat(double d) {
  if (d == std::trunc(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
  return fmt::format("{}", d);
}

// A scalar as text, the way a weakly typed decode turns it into a string field.
std::optional<std::string> asText(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  if (auto b = n.as_boolean()) return b->get() ? "1" : "0";
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto f = n.as_floating_point()) return formatFloat(f->get());
  return std::nullopt;
}

// A value as an operator wrote it, for a warning.
std::string shown(const toml::node& n) {
  if (auto s = n.as_string()) return fmt::format("\"{}\"", s->get());
  if (n.is_array()) return "an array";
  if (n.is_table()) return "a table";
  if (auto text = asText(n)) return n.is_boolean() ? (n.as_boolean()->get() ? "true" : "false") : *text;
  return "a date or time";
}

std::string printed(bool v) { return v ? "true" : "false"; }
template <class Int>
  requires std::is_integral_v<Int>
std::string printed(Int v) { return std::to_string(static_cast<int64_t>(v)); }
std::string printed(const std::string& v) { return fmt::format("\"{}\"", v); }
std::string printed(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

struct Decoder {
  const Settings& settings;
  Decoded& out;
  std::string sectionKey;
  std::vector<const toml::table*> tables;  // every root table whose name matches, in file order
  bool secretField = false;                // the field being decoded holds a secret

  void section(const char*, const char* key) {
    sectionKey = key;
    tables.clear();
    if (!settings.file) return;
    for (auto&& [k, node] : *settings.file) {
      if (lower(k.str()) != sectionKey) continue;
      if (auto t = node.as_table()) tables.push_back(t);
    }
  }

  // The last entry whose key matches without regard to case.
  const toml::node* find(const char* key) const {
    const toml::node* found = nullptr;
    for (auto t : tables)
      for (auto&& [k, node] : *t)
        if (lower(k.str()) == key) found = &node;
    return found;
  }

  const std::string* overrideFor(const char* key) const {
    auto it = settings.overrides.find(sectionKey + "." + key);
    return it == settings.overrides.end() ? nullptr : &it->second;
  }

  template <class T>
  void fail(const char* key, std::string_view want, std::string value, const T& fallback) {
    out.errors.push_back(fmt::format("'{}.{}' cannot be decoded as {}", sectionKey, key, want));
    out.failures.push_back({fmt::format("{}.{}", sectionKey, key), std::string(want),
                            secretField ? std::string(kSecretMask) : std::move(value),
                            secretField ? std::string(kSecretMask) : printed(fallback)});
  }

  void field(const char* key, const char*, bool& value) {
    if (auto o = overrideFor(key)) return setBool(key, value, *o);
    auto n = find(key);
    if (!n) return;
    if (auto b = n->as_boolean()) value = b->get();
    else if (auto i = n->as_integer()) value = i->get() != 0;
    else if (auto f = n->as_floating_point()) value = f->get() != 0;
    else if (auto s = n->as_string()) setBool(key, value, s->get());
    else value = false, fail(key, "a flag", shown(*n), value);
  }
  void setBool(const char* key, bool& value, const std::string& text) {
    if (text.empty()) return void(value = false);
    auto b = parseBool(text);
    value = b.value_or(false);
    if (!b) fail(key, "a flag", fmt::format("\"{}\"", text), value);
  }

  template <class Int>
    requires std::is_integral_v<Int> && (!std::is_same_v<Int, bool>)
  void field(const char* key, const char*, Int& value) {
    constexpr int bits = sizeof(Int) * CHAR_BIT;
    if (auto o = overrideFor(key)) return setInt(key, value, *o, bits);
    auto n = find(key);
    if (!n) return;
    int64_t v = 0;
    bool ok = true;
    if (auto i = n->as_integer()) {
      v = i->get();
      ok = v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max();
    } else if (auto f = n->as_floating_point()) {
      double d = std::trunc(f->get());
      ok = std::isfinite(d) && d >= static_cast<double>(std::numeric_limits<Int>::min()) &&
           d <= static_cast<double>(std::numeric_limits<Int>::max());
      if (ok) v = static_cast<int64_t>(d);
    } else if (auto b = n->as_boolean()) {
      v = b->get() ? 1 : 0;
    } else if (auto s = n->as_string()) {
      return setInt(key, value, s->get(), bits);
    } else {
      ok = false;
    }
    value = ok ? static_cast<Int>(v) : Int{};
    if (!ok) fail(key, bits < 64 ? fmt::format("an integer of {} bits", bits) : "an integer", shown(*n), value);
  }
  template <class Int>
  void setInt(const char* key, Int& value, const std::string& text, int bits) {
    if (text.empty()) return void(value = Int{});
    auto v = parseInt(text, bits);
    value = v ? static_cast<Int>(*v) : Int{};
    if (!v) fail(key, bits < 64 ? fmt::format("an integer of {} bits", bits) : "an integer", fmt::format("\"{}\"", text), value);
  }

  void field(const char* key, const char*, std::string& value) {
    if (auto o = overrideFor(key)) return void(value = *o);
    auto n = find(key);
    if (!n) return;
    auto text = asText(*n);
    value = text.value_or("");
    if (!text) fail(key, "a text", shown(*n), value);
  }
  void secret(const char* key, const char* name, std::string& value) {
    secretField = true;
    field(key, name, value);
    secretField = false;
  }

  void field(const char* key, const char*, std::vector<std::string>& value) {
    auto n = find(key);
    if (!n) return;
    value.clear();
    if (auto s = n->as_string()) {
      // A comma-separated text; an empty text is an empty list.
      std::string_view text = s->get();
      if (text.empty()) return;
      size_t start = 0;
      while (true) {
        size_t comma = text.find(',', start);
        value.emplace_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (auto a = n->as_array()) {
      for (auto&& item : *a) {
        auto text = asText(item);
        if (!text) {
          value.clear();
          return fail(key, "a list of texts", "an array holding " + shown(item), value);
        }
        value.push_back(*text);
      }
    } else if (auto text = asText(*n)) {
      value.push_back(*text);
    } else {
      fail(key, "a list of texts", shown(*n), value);
    }
  }
};

}  // namespace

Config Defaults(const std::string& exeDir) {
  Config c;
  c.Log.Path = base::JoinPath({exeDir, "../logs"});
  c.Log.ArchiveDir = base::JoinPath({exeDir, "../archivedir"});
  return c;
}

Decoded Decode(const Settings& settings) {
  Decoded out{Defaults(settings.exeDir), {}, {}};
  Decoder decoder{settings, out, {}, {}};
  visitFields(out.record, decoder);
  return out;
}

}  // namespace ordanix::config
