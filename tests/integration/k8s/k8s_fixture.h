// Shared pieces of the Kubernetes tests: a certificate authority made with
// openssl, the stand-in API server (tests/fixtures/k8s/apiserver.py) and a
// kubeconfig writer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/python_peer.h"

namespace ordanix::k8stest {

// Why the stand-in cannot run here (no python3 or openssl), or none.
std::optional<std::string> Missing();

// EC P-256 keys: a CA, a server certificate for k8s.test and 127.0.0.1, a client
// certificate (CN admin), all signed by the CA; and a second, unrelated CA.
struct Pki {
  std::string dir;
  std::string caPem, serverCertPem, clientCertPem, clientKeyPem, otherCaPem;
  std::string path(const std::string& name) const { return dir + "/" + name; }
};
// Makes the files in `dir`; the error carries openssl's output.
std::optional<std::string> MakePki(const std::string& dir, Pki& out);

inline constexpr const char* kToken = "tok-3f9a1c";
inline constexpr const char* kForbiddenToken = "tok-viewer";
inline constexpr const char* kBasic = "admin:s3cret";

// The stand-in over HTTPS with the PKI's server certificate.
class StandIn {
 public:
  explicit StandIn(const Pki& pki, std::vector<std::string> extraArgs = {});
  bool Start(std::string& error) { return peer_.Start(error); }
  int Port() const { return peer_.Port(); }
  std::string Server() const { return "https://127.0.0.1:" + std::to_string(Port()); }
  // The request lines logged so far, and clears them.
  std::vector<std::string> TakeRequests();

 private:
  testsupport::PythonPeer peer_;
};

struct KubeConfigSpec {
  std::string server{};
  std::string caPem{};  // certificate-authority-data
  bool insecure = false;
  std::string tlsServerName{};
  std::string proxyUrl{};
  std::string certPem{}, keyPem{};
  std::string token{};
  std::string username{}, password{};
  std::string ns{};                // the context's namespace; "" names none
  std::string extraClusterLines{};  // YAML lines inside the cluster mapping (4 blanks in)
  std::string extraUserLines{};     // YAML lines inside the user mapping (4 blanks in)
  int unusedEntries = 0;          // further clusters, users and contexts, for size
};
std::string KubeConfig(const KubeConfigSpec& s);

std::string Base64(const std::string& bytes);
// Percent-encodes a query value.
std::string QueryEscape(const std::string& s);

}  // namespace ordanix::k8stest
