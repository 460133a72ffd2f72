// The per-key warnings of loading. Keys are known from the one key list
// (fields.h), matched without regard to case as decoding matches them.
#include "config/internal/check.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "config/fields.h"

namespace ordanix::config {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// section key -> its keys, all lower case.
struct KnownKeys {
  std::map<std::string, std::set<std::string>> sections;
  std::string current;
  void section(const char*, const char* key) {
    current = key;
    sections[current];  // a section without keys is still known
  }
  template <class T>
  void field(const char* key, const char*, const T&) {
    sections[current].insert(key);
  }
  void secret(const char* key, const char*, const std::string&) { sections[current].insert(key); }
};

const KnownKeys& known() {
  static const KnownKeys keys = [] {
    KnownKeys k;
    const Config c;
    visitFields(c, k);
    return k;
  }();
  return keys;
}

// toml++ keeps keys sorted; the warnings follow the file instead.
struct Placed {
  toml::source_position at;
  KeyProblem problem;
};

void unknownKeys(const toml::table& file, std::vector<KeyProblem>& result) {
  const auto& sections = known().sections;
  std::vector<Placed> placed;
  struct Sink {
    std::vector<Placed>& placed;
    toml::source_position at;
    void push_back(KeyProblem p) { placed.push_back({at, std::move(p)}); }
  };
  for (auto&& [name, node] : file) {
    Sink out{placed, name.source().begin};
    const std::string written(name.str());
    auto section = sections.find(lower(written));
    if (section == sections.end()) {
      if (node.is_table() || node.is_array_of_tables()) {
        out.push_back({written, "unknown section; it is ignored"});
      } else {
        out.push_back({written, "unknown key outside any section; it is ignored"});
      }
      continue;
    }
    auto table = node.as_table();
    if (!table) {
      out.push_back({written, "is a section name but not written as a section ([" + section->first +
                                  "]); it is ignored"});
      continue;
    }
    for (auto&& [key, value] : *table) {
      const std::string k(key.str());
      out.at = key.source().begin;
      if (!section->second.contains(lower(k))) out.push_back({written + "." + k, "unknown key; it is ignored"});
    }
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  });
  for (auto& p : placed) result.push_back(std::move(p.problem));
}

// Integer fields against kKeyRanges.
struct RangeCheck {
  const Config& record;
  const std::set<std::string>& skip;  // keys whose value did not convert: already told
  std::vector<KeyProblem>& out;
  std::string current;

  void section(const char*, const char* key) { current = key; }
  template <class T>
  void field(const char* key, const char*, const T& value) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      const std::string full = current + "." + key;
      if (skip.contains(full)) return;
      for (const auto& r : kKeyRanges) {
        if (full != r.key) continue;
        const auto v = static_cast<int64_t>(value);
        if (v >= r.min && v <= r.max) return;
        out.push_back({full, fmt::format("{} is not {} ({} to {}); {}", v, r.what, r.min, r.max, consequence(full, v))});
        return;
      }
    }
  }
  void secret(const char*, const char*, const std::string&) {}

  // What the daemon does with such a value, where it is not plain.
  std::string consequence(const std::string& key, int64_t v) const {
    if (key == "log.level") return v < 0 ? "every entry is written" : "no entry is written to ordanix.log";
    if (key == "db.log_level") return v < 0 ? "every SQL log message is written" : "no SQL log message is written";
    if (key == "db.port" && v == 0) {
      if (record.DB.Driver == "mysql" || record.DB.Driver == "dm") return "it is not set: the driver's default port is used";
      return "it is not set, and the PostgreSQL client refuses port 0";
    }
    return "it is used as given";
  }
};

}  // namespace

std::vector<KeyProblem> CheckSettings(const Settings& settings, const Decoded& decoded, LoadPhase phase) {
  std::vector<KeyProblem> out;
  if (settings.file) unknownKeys(*settings.file, out);

  std::set<std::string> failed;
  for (const auto& f : decoded.failures) {
    failed.insert(f.key);
    out.push_back({f.key, fmt::format("the value {} is not {}; {}", f.value, f.want,
                                      phase == LoadPhase::kStart
                                          ? f.fallback + " is used instead"
                                          : std::string("the reload is refused and the current settings stay"))});
  }

  RangeCheck ranges{decoded.record, failed, out, {}};
  visitFields(decoded.record, ranges);

  if (decoded.record.DB.Host.empty() && !failed.contains("db.host")) {
    out.push_back({"db.host", "is not set: the database driver falls back to its default host (for PostgreSQL, "
                              "the local socket)"});
  }
  return out;
}

}  // namespace ordanix::config
