// XML-RPC peers (Python's xmlrpc.server) over HTTP and HTTPS, shared by the RPC
// integration tests: started once per test program, behaviour and logs reset per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rpcs/transport.h"
#include "support/python_peer.h"

namespace ordanix::rpcs::testing {

struct ReceivedCall {
  std::string method;
  std::vector<std::string> params;  // string parameters as received
  int conn = 0;                     // connection number on the peer
  std::string expect;               // the Expect header, "" when absent
};

class Peer {
 public:
  explicit Peer(bool tls) : tls_(tls) {}
  bool Start(std::string& error);
  int Port() const { return peer_ ? peer_->Port() : 0; }
  const char* Protocol() const { return tls_ ? "https" : "http"; }
  // Replaces the behaviour file (see tests/fixtures/rpc_peers/xmlrpc_peer.py).
  void Behave(const std::string& behaviourJson) const;
  void Reset() const;  // clears logs and behaviour
  std::vector<ReceivedCall> Calls() const;
  int Connections() const;

 private:
  bool tls_;
  std::unique_ptr<testsupport::PythonPeer> peer_;
};

// The HTTP and the HTTPS peer of this test program (started on first use); null
// (and the test skipped) when Python or openssl is missing outside CI.
Peer* HttpPeer();
Peer* HttpsPeer();
Peer* PeerFor(const std::string& protocol);

// Publishes a default configuration with cron.rpc_protocol set, and makes the
// client machinery Rpc() gives from it.
void UseConfig(const std::string& rpcProtocol, int64_t dialerTimeout = 1);
// The client machinery of the last UseConfig (made with a dial bound of 1 s
// before the first); earlier ones live on with the test program, so that calls
// still ending on them finish.
const Clients& Rpc();

// A JSON text as a JSON string literal (for behaviour files).
std::string Quote(const std::string& text);

}  // namespace ordanix::rpcs::testing

#define ORDANIX_REQUIRE_PEER(peer)                                          \
  do {                                                                      \
    if ((peer) == nullptr) GTEST_SKIP() << "XML-RPC peer could not start";  \
  } while (0)
