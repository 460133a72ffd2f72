// Test program: loads the configuration as the daemon does at start, then prints
// every key as "section.key=value" (unmasked, for assertions), then "ready". With
// PROBE_WAIT_SECONDS set it stays alive that long so that reloads can be observed;
// a failed reload's warning hook prints "hook: message|path|error", and the notice
// hook "notice: level|message|field=value|...".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/fields.h"
#include "config/loader.h"
#include "config/reload_hook.h"

namespace {

struct Dump {
  std::string section_;
  void section(const char*, const char* key) { section_ = key; }
  void line(const char* key, const std::string& v) { std::printf("%s.%s=%s\n", section_.c_str(), key, v.c_str()); }
  void field(const char* k, const char*, const bool& v) { line(k, v ? "true" : "false"); }
  template <class Int>
  void field(const char* k, const char*, const Int& v) { line(k, std::to_string(static_cast<long long>(v))); }
  void field(const char* k, const char*, const std::string& v) { line(k, v); }
  void field(const char* k, const char*, const std::vector<std::string>& v) {
    std::string joined = "[";
    for (size_t i = 0; i < v.size(); ++i) joined += (i ? "|" : "") + v[i];
    line(k, joined + "]");
  }
  void secret(const char* k, const char* n, const std::string& v) { field(k, n, v); }
};

}  // namespace

int main(int argc, char** argv) {
  ordanix::config::SetReloadWarningHook([](std::string_view message, std::string_view path, std::string_view error) {
    std::string line = "hook: " + std::string(message) + "|" + std::string(path) + "|" + std::string(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  // Notices print as "notice: level|message|name=value|...".
  ordanix::config::SetNoticeHook([](const ordanix::config::Notice& n) {
    std::string line = std::string("notice: ") + (n.level == ordanix::config::Notice::Level::kInfo ? "info" : "warn") +
                       "|" + n.message;
    for (const auto& [k, v] : n.fields) line += "|" + k + "=" + v;
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  if (auto loaded = ordanix::config::LoadAtStart(argc, argv); !loaded) return ordanix::config::Report(loaded.error());
  Dump dump;
  ordanix::config::visitFields(*ordanix::config::Cfg(), dump);
  std::printf("ready\n");
  std::fflush(stdout);
  if (const char* wait = std::getenv("PROBE_WAIT_SECONDS")) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(wait)));
  }
  return 0;
}
