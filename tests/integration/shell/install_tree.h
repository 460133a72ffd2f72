// A temporary installation of the daemon: <root>/bin/ordanix copied from the build,
// etc/, logs/, archivedir/, a unit directory and a recording fake systemctl.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace ordanix::testing {

class InstallTree {
 public:
  InstallTree();

  const std::string& Root() const { return root_; }
  std::string Exe() const { return root_ + "/bin/ordanix"; }
  std::string UnitDir() const { return root_ + "/units"; }
  std::string UnitFile() const { return UnitDir() + "/ZQ-ordanix.service"; }
  std::string Systemctl() const { return root_ + "/fake-systemctl"; }
  std::string LogFile() const { return root_ + "/logs/ordanix.log"; }

  // etc/vokt.toml: cron off, the REST API on a free port, then `extra`.
  void WriteConfig(const std::string& extra = "");

  // Runs from an empty working directory as from a terminal:
  // INVOCATION_ID removed, unit directory and systemctl redirected into the tree.
  RunOptions Options() const;
  RunResult Run(const std::vector<std::string>& args) const;

  // The fake systemctl's calls, one "verb unit" text each.
  std::vector<std::string> SystemctlCalls() const;

 private:
  TempDir dir_;
  std::string root_;
};

// The lines of `text` with the plain logger's "YYYY/MM/DD HH:MM:SS " prefix removed;
// a line without it makes the test fail.
std::vector<std::string> PlainLogLines(const std::string& text);

// True when no configuration may be found on this host outside the tree.
bool HostHasConfiguration();

}  // namespace ordanix::testing
