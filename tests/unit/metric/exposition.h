// Test helpers over the text exposition: samples by name and labels, the
// families in order, and promtool's verdict on a text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ordanix::metric::testing {

struct Exposition {
  // "name" or "name{a=\"x\",b=\"y\"}" as written -> value.
  std::map<std::string, double> samples;
  // Sample keys in the order written.
  std::vector<std::string> order;
  std::map<std::string, std::string> help;  // family -> help text
  std::map<std::string, std::string> type;  // family -> type

  std::optional<double> Get(const std::string& key) const {
    auto it = samples.find(key);
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
  // Sample keys whose family starts with `prefix`.
  std::vector<std::string> WithPrefix(const std::string& prefix) const;
};

Exposition ParseExposition(const std::string& text);

struct PromtoolResult {
  bool ran = false;     // promtool was found and ran
  int exitCode = -1;
  std::string output;
};
// `promtool check metrics` with `text` on its standard input.
PromtoolResult PromtoolCheck(const std::string& text);

}  // namespace ordanix::metric::testing
