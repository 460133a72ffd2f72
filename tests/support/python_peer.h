// Starts a Python peer script for a test and stops it afterwards.
//
// Contract with the script: it takes "--dir DIR" (a fresh temporary directory the
// helper makes and removes), listens on a free loopback port and writes that port
// into DIR/port (atomically: write DIR/port.tmp, then rename) once it accepts
// connections. Its standard output and error go to DIR/peer.log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ordanix::testsupport {

class PythonPeer {
 public:
  // `script` is a path; `args` follow "--dir DIR".
  PythonPeer(std::string script, std::vector<std::string> args = {});
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // Starts the script and waits for its port; false with `error` set otherwise.
  bool Start(std::string& error, std::chrono::milliseconds wait = std::chrono::seconds(15));
  void Stop();

  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // Text of a file in Dir() ("" when missing).
  std::string ReadFile(const std::string& name) const;
  // Writes a file in Dir() atomically.
  void WriteFile(const std::string& name, const std::string& text) const;

 private:
  std::string script_;
  std::vector<std::string> args_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The Python interpreter of the system (Debian's modules belong to it).
const char* PythonInterpreter();

// "<ORDANIX_SOURCE_DIR>/<relative>", falling back on the source tree of the build.
std::string SourcePath(const std::string& relative);

// A fresh directory under $TMPDIR (or /tmp); removed by RemoveTree.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& dir);

// A fresh temporary directory removed with everything in it when the object goes
// (also when a failed assertion leaves the test early). Path() is "" when it
// could not be made.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}
  ~ScopedTempDir() { Remove(); }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Removes it now (a private key no longer needed once a peer has loaded it).
  void Remove() {
    RemoveTree(path_);
    path_.clear();
  }

 private:
  std::string path_;
};

// True when CI=true: missing tools then fail instead of skipping.
bool InCI();

}  // namespace ordanix::testsupport
