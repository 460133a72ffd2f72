// A booted Debian container for the system test: a debootstrap'd root tree kept in
// the build directory (one per package list), booted with systemd-nspawn over a
// throw-away overlay, driven with nsenter.
//
// Nothing outlives the test: the tree is never written (its changes go to a tmpfs
// in the container's own mount namespace), nspawn runs as the first process of a
// PID namespace of its own whose helper dies with the test process, so a killed
// test takes the whole container with it, and Stop() powers it off and removes
// nspawn's bookkeeping in /run.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace ordanix::testing {

// The host program `name` from the usual directories ("" when missing).
std::string Tool(const std::string& name);

// What the host lacks to boot a container, as the rest of a sentence; "" when nothing.
std::string SystemTestMissing();

// The root tree with `packages` installed, made when missing; "" and `why` on failure.
std::string EnsureRootTree(const std::string& cacheDir, std::vector<std::string> packages, std::string& why);

class Container {
 public:
  // Boots `tree` with `hostDir` visible read-only at /mnt/host; null and `why` on failure.
  static std::unique_ptr<Container> Boot(const std::string& tree, const std::string& hostDir, std::string& why);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Runs a shell script inside, with a plain environment.
  RunResult Sh(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The container's root as the host sees it.
  std::string Root() const;
  void Stop();

 private:
  Container() = default;
  std::unique_ptr<Child> nspawn_;
  pid_t init_ = -1;
  std::string machine_;
  std::string lockFile_;
};

}  // namespace ordanix::testing
