// A systemd manager for the systemdctl tests, never the host's: a dbus-daemon of
// the test's own on a unix socket in a temporary directory, with the Python mock
// (systemd_mock.py, units from tests/fixtures/systemd/units.json) owning the
// manager's name on it; and, when a test asks, a manager of ours on a private
// socket speaking peer-to-peer D-Bus as systemd's private socket does.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/python_peer.h"

namespace ordanix::testing {

struct MockCall {
  std::string method;
  std::vector<std::string> args;
  bool operator==(const MockCall&) const = default;
};

class SystemdBus {
 public:
  SystemdBus();
  ~SystemdBus();
  // Starts the bus and the mock; false with `error` set (a missing tool is reported
  // by `missing`, for skipping outside CI).
  bool Start(std::string& error, bool& missing);

  const std::string& Address() const { return address_; }
  const std::string& Dir() const { return dir_.Path(); }
  // Manager calls the mock has seen, in order.
  std::vector<MockCall> Calls() const;

 private:
  testsupport::ScopedTempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::unique_ptr<Child> mock_;
  std::string address_;
};

// A manager on a private socket: answers ListUnits with one unit named
// "private-only.service", and StartUnit with a job whose JobRemoved (result
// "done") is sent before the reply. Serves one connection at a time.
class PrivateManager {
 public:
  explicit PrivateManager(std::string socketPath);
  ~PrivateManager();
  bool Listening() const { return listenFd_ >= 0; }
  // Connections that have been served and then closed by the client.
  int Closed() const { return closed_.load(); }
  std::vector<std::string> Methods() const;

 private:
  void Serve(std::stop_token st);
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<int> closed_{0};
  mutable std::mutex methodsMutex_;  // guards methods_
  std::vector<std::string> methods_;
  std::jthread thread_;
  friend struct PrivateManagerAccess;
};

}  // namespace ordanix::testing
