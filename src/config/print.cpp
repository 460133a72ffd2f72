#include "config/print.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "config/fields.h"

namespace ordanix::config {
namespace {

struct Printer {
  std::string out = "{";
  bool firstSection = true;
  bool firstField = true;

  void section(const char* name, const char*) {
    if (!firstSection) out += "} ";
    firstSection = false;
    firstField = true;
    out += name;
    out += ":{";
  }
  void name(const char* n) {
    if (!firstField) out += ' ';
    firstField = false;
    out += n;
    out += ':';
  }
  void field(const char*, const char* n, const bool& v) { name(n), out += v ? "true" : "false"; }
  template <class Int>
  void field(const char*, const char* n, const Int& v) { name(n), out += fmt::format("{}", static_cast<int64_t>(v)); }
  void field(const char*, const char* n, const std::string& v) { name(n), out += v; }
  void field(const char*, const char* n, const std::vector<std::string>& v) {
    name(n);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    out += ']';
  }
  void secret(const char*, const char* n, const std::string&) { name(n), out += kSecretMask; }
};

// Every key with its value as ChangedKeys shows it.
struct Flat {
  std::vector<std::pair<std::string, std::string>> items;
  std::string current;
  void section(const char*, const char* key) { current = key; }
  void add(const char* key, std::string text) { items.emplace_back(current + "." + key, std::move(text)); }
  void field(const char* k, const char*, const bool& v) { add(k, v ? "true" : "false"); }
  template <class Int>
  void field(const char* k, const char*, const Int& v) { add(k, fmt::format("{}", static_cast<int64_t>(v))); }
  void field(const char* k, const char*, const std::string& v) { add(k, fmt::format("\"{}\"", v)); }
  void field(const char* k, const char*, const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    add(k, out + "]");
  }
  // The value itself, to compare; never shown.
  void secret(const char* k, const char*, const std::string& v) { add(k, v), secrets.push_back(items.size() - 1); }
  std::vector<size_t> secrets;
};

}  // namespace

std::vector<std::string> ChangedKeys(const Config& before, const Config& after) {
  Flat a, b;
  visitFields(before, a);
  visitFields(after, b);
  std::vector<std::string> out;
  for (size_t i = 0; i < b.items.size() && i < a.items.size(); ++i) {
    if (a.items[i].second == b.items[i].second) continue;
    const bool secret = std::find(b.secrets.begin(), b.secrets.end(), i) != b.secrets.end();
    out.push_back(b.items[i].first + "=" + (secret ? std::string(kSecretMask) : b.items[i].second));
  }
  return out;
}

std::string MaskedText(const Config& c) {
  Printer p;
  visitFields(c, p);
  p.out += "}}";
  return p.out;
}

}  // namespace ordanix::config
