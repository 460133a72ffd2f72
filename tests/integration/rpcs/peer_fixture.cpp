/*
 * Runs the Python peers and holds the client objects through which the tests call them. A peer is
 * started on first request, kept for the whole program and reset each time it is handed out. Tests
 * steer and observe it through files: the behaviour is written to one, and the calls and
 * connections it saw are read back from two logs. On the client side, each published configuration
 * adds a new set of clients, and the newest set is the one in use. Apart from the port and
 * protocol getters, a peer's methods need a successful start first.
 */
#include "peer_fixture.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "config/config.h"
#include "rpcs/transport.h"
#include "support/rpc_listeners.h"

namespace ordanix::rpcs::testing {

bool Peer::Start(std::string& error) {
  std::vector<std::string> args;
  // The peer reads the key once at start: the directory goes as soon as it runs,
  // or fails to.
  std::optional<testsupport::ScopedTempDir> certDir;
  if (tls_) {
    std::string cert, key;
    certDir.emplace("ordanix-cert");
    if (certDir->Path().empty()) {
      error = "cannot make a temporary directory";
      return false;
    }
    if (!testsupport::MakeSelfSignedCert(certDir->Path(), cert, key, error)) return false;
    args = {"--cert", cert, "--key", key};
  }
  peer_ = std::make_unique<testsupport::PythonPeer>(testsupport::SourcePath("tests/fixtures/rpc_peers/xmlrpc_peer.py"),
                                                    args);
  return peer_->Start(error);
}

void Peer::Behave(const std::string& behaviourJson) const { peer_->WriteFile("behaviour.json", behaviourJson); }

void Peer::Reset() const {
  // Connections kept by the loops from an earlier test would hide the ones a
  // test counts: the peer closes them, curl sees them dead and dials anew.
  const Transport once(TransportOptions{kShortDialTimeout, false, 0});
  const std::string url = std::string(Protocol()) + "://127.0.0.1:" + std::to_string(Port()) + "/close-all";
  if (auto r = once.Post(url, ""); !r) ADD_FAILURE() << "peer reset: " << r.error().Text();
  // The files are emptied only after the request above, so that its own connection is not counted
  // as one of the test's.
  peer_->WriteFile("behaviour.json", "{}");
  peer_->WriteFile("calls.jsonl", "");
  peer_->WriteFile("connections.log", "");
}

// Reads one JSON object per line and skips a line that does not parse. A parameter that is not a
// string is kept as its JSON text, so an integer 7 becomes "7".
std::vector<ReceivedCall> Peer::Calls() const {
  std::vector<ReceivedCall> out;
  std::istringstream in(peer_->ReadFile("calls.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = json::ParseAny(line);
    if (!v) continue;
    ReceivedCall c;
    c.method = (*v)["method"].get<std::string>();
    for (const auto& p : (*v)["params"]) c.params.push_back(p.is_string() ? p.get<std::string>() : p.dump());
    c.conn = (*v)["conn"].get<int>();
    if ((*v)["expect"].is_string()) c.expect = (*v)["expect"].get<std::string>();
    out.push_back(std::move(c));
  }
  return out;
}

int Peer::Connections() const {
  std::istringstream in(peer_->ReadFile("connections.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.empty() ? 0 : 1;
  return n;
}

namespace {

// Slot 0 is the http peer, slot 1 the https one. The lock covers start and reset, so two callers
// cannot start the same peer twice.
Peer* StartPeer(bool tls) {
  static std::mutex lock;
  static std::unique_ptr<Peer> peers[2];
  static bool tried[2] = {false, false};
  std::lock_guard guard(lock);
  const int i = tls ? 1 : 0;
  if (!tried[i]) {
    // Set before anything can fail: a failed start is reported once, and later requests get null
    // without another attempt.
    tried[i] = true;
    const bool tools = access(testsupport::PythonInterpreter(), X_OK) == 0 && access("/usr/bin/openssl", X_OK) == 0;
    // In CI missing tools do not lead to a skip; the start goes ahead and its failure is reported.
    if (!tools && !testsupport::InCI()) {
      std::cerr << "skipping: /usr/bin/python3 or /usr/bin/openssl missing\n";
      return nullptr;
    }
    auto p = std::make_unique<Peer>(tls);
    std::string error;
    if (p->Start(error)) {
      peers[i] = std::move(p);
    } else {
      ADD_FAILURE_AT(__FILE__, __LINE__) << "peer start: " << error;
    }
  }
  // Runs on every request, so asking for the peer again in the middle of a test wipes the calls
  // and behaviour it has so far.
  if (peers[i]) peers[i]->Reset();
  return peers[i].get();
}

}  // namespace

Peer* HttpPeer() { return StartPeer(false); }
Peer* HttpsPeer() { return StartPeer(true); }
Peer* PeerFor(const std::string& protocol) { return protocol == "https" ? HttpsPeer() : HttpPeer(); }

namespace {

std::mutex gClientsMu;  // guards gClients
// Never destroyed, nor their loops stopped: OpenSSL's exit clean-up runs before
// the destructors of statics, and a loop thread ending after it would leave its
// per-thread state behind.
auto* gClients = new std::vector<Clients*>;

// The reference stays valid for the rest of the program: the list holds pointers that are never
// deleted, so its growth moves no client. A failed start is recorded as a test failure, but the
// clients are still added.
const Clients& MakeClients(int64_t dialerTimeout) {
  auto* made = new Clients(dialerTimeout, 500);
  if (auto st = made->Start(); !st) ADD_FAILURE() << st.error().Text();
  std::lock_guard lock(gClientsMu);
  gClients->push_back(made);
  return *made;
}

}  // namespace

void UseConfig(const std::string& rpcProtocol, int64_t dialerTimeout) {
  config::Config c;
  c.Cron.RpcProtocol = rpcProtocol;
  c.Service.DialerTimeout = dialerTimeout;
  config::Publish(c);
  MakeClients(dialerTimeout);
}

const Clients& Rpc() {
  {
    // The inner block releases the mutex before MakeClients locks it again; holding it across that
    // call would deadlock, as std::mutex is not recursive.
    std::lock_guard lock(gClientsMu);
    if (!gClients->empty()) return *gClients->back();
  }
  return MakeClients(1);
}

// For example, {"a":1} becomes "{\"a\":1}", outer quotes included.
std::string Quote(const std::string& text) { return json::Write(text); }

}  // namespace ordanix::rpcs::testing
