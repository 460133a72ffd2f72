#include "config/print.h"

#include <fmt/format.h>

#include "config/internal/fields.h"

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

}  // namespace

std::string MaskedText(const Config& c) {
  Printer p;
  visitFields(c, p);
  p.out += "}}";
  return p.out;
}

}  // namespace ordanix::config
