// Loopback listeners for the time-out tests of the RPC client, and a self-signed
// certificate for the HTTPS peers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ordanix::testsupport {

// A listening socket with the smallest backlog that never accepts, filled with
// connections first: on loopback the SYNs of further connects are then dropped,
// so a connect hangs until its time-out (a closed port would refuse at once).
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  bool ok() const { return port_ > 0; }
  int Port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Accepts connections and never sends a byte (a TLS handshake or an HTTP answer
// that never comes); counts the connections and the bytes received.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool ok() const { return port_ > 0; }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  void Loop();
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex lock_;  // guards held_
  std::vector<int> held_;
  std::thread thread_;
};

// A loopback port on which nothing listens (bound once, then closed), outside
// the range from which other tests' listeners get theirs.
int ClosedLoopbackPort();

// Writes cert.pem and key.pem (RSA 2048, CN 127.0.0.1, one day) into `dir` with
// `openssl req`; false with `error` when openssl is missing or fails.
bool MakeSelfSignedCert(const std::string& dir, std::string& cert, std::string& key, std::string& error);

}  // namespace ordanix::testsupport
