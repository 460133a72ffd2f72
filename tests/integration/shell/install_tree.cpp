#include "install_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

namespace ordanix::testing {

InstallTree::InstallTree() {
  char resolved[PATH_MAX];
  root_ = realpath(dir_.Path().c_str(), resolved) ? resolved : dir_.Path();
  for (const char* d : {"bin", "etc", "logs", "archivedir", "units", "work"})
    std::filesystem::create_directories(root_ + "/" + d);
  std::filesystem::copy_file(BuiltProgram("ordanix"), Exe());
  ::chmod(Exe().c_str(), 0755);
  const char* src = std::getenv("ORDANIX_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/tests/integration/shell/fake_systemctl.sh";
  std::filesystem::copy_file(script, Systemctl());
  ::chmod(Systemctl().c_str(), 0755);
}

void InstallTree::WriteConfig(const std::string& extra) {
  WriteFile(root_ + "/etc/vokt.toml", "[cron]\nenabled = false\n\n[service]\nip = \"127.0.0.1\"\nport = " +
                                          std::to_string(FreePort()) + "\n\n" + extra);
}

RunOptions InstallTree::Options() const {
  RunOptions o;
  o.cwd = root_ + "/work";
  o.unsetEnv = {"INVOCATION_ID", "TCMALLOC_SAMPLE_PARAMETER", "CPUPROFILE"};
  o.env["ORDANIX_TEST_UNIT_DIR"] = UnitDir();
  o.env["ORDANIX_TEST_SYSTEMCTL"] = Systemctl();
  o.timeout = std::chrono::seconds(20);
  return o;
}

RunResult InstallTree::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {Exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv, Options());
}

std::vector<std::string> InstallTree::SystemctlCalls() const {
  std::vector<std::string> calls;
  std::string path = root_ + "/systemctl.calls";
  if (!std::filesystem::exists(path)) return calls;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::vector<std::string> PlainLogLines(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, prefix)) {
      ADD_FAILURE() << "not a plain-logger line: " << line;
      continue;
    }
    lines.push_back(line.substr(m.length()));
  }
  return lines;
}

bool HostHasConfiguration() { return std::filesystem::exists("/usr/quovantix/halvane/etc/vokt.toml"); }

}  // namespace ordanix::testing
