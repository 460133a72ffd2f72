// The kubeconfig reader on yaml-cpp. yaml-cpp throws (ParserException,
// BadConversion, DeepRecursion): every call into it stays inside the one try in
// LoadKubeConfigFromBytes, and the shapes are checked before values are taken.
#include "services/k8s/kubeconfig.h"

#include <yaml-cpp/yaml.h>

#include <optional>

#include "config/crypt.h"
#include "services/serve.h"

namespace ordanix::services::k8s {

// The largest kubeconfig, as base64 percent-encoded in the request line, fits the
// header bound with 16 KiB left for the path, the other parameters and headers.
static_assert(4 * kMaxKubeConfigBytes + 16 * 1024 <= kApiMaxHeaderBytes);

namespace {

using YAML::Node;

std::string inQuotes(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

bool present(const Node& n) { return n.IsDefined() && !n.IsNull(); }

// A text member: absent or null is "", a scalar its text, anything else an error.
Result<std::string> text(const Node& m, const char* key, std::string_view where) {
  Node v = m[key];
  if (!present(v)) return std::string();
  if (!v.IsScalar()) return Fail(std::string(where) + ": " + key + " is not a text", ErrorKind::kInvalidInput);
  return v.Scalar();
}

// A *-data member: base64 of the PEM bytes.
Result<std::string> data(const Node& m, const char* key, std::string_view where) {
  auto t = text(m, key, where);
  if (!t) return Fail(t.error());
  auto d = config::DecodeBase64(*t);
  if (d.error) return Fail(std::string(where) + ": " + key + ": " + d.error->Text(), ErrorKind::kInvalidInput);
  return std::move(d.bytes);
}

// The body under `field` of the entry named `name` in the list `key`; the last
// entry wins when a name repeats. nullopt when there is none.
Result<std::optional<Node>> entry(const Node& root, const char* key, const char* field, std::string_view name) {
  Node list = root[key];
  if (!present(list)) return std::optional<Node>();
  if (!list.IsSequence()) return Fail(std::string("kubeconfig: ") + key + " is not a list", ErrorKind::kInvalidInput);
  std::optional<Node> found;
  for (const Node& e : list) {
    if (!e.IsMap()) return Fail(std::string("kubeconfig: an entry of ") + key + " is not a mapping", ErrorKind::kInvalidInput);
    Node n = e["name"];
    if (!present(n) || !n.IsScalar() || n.Scalar() != name) continue;
    Node body = e[field];
    if (present(body) && !body.IsMap())
      return Fail(std::string("kubeconfig: ") + field + " " + inQuotes(name) + " is not a mapping", ErrorKind::kInvalidInput);
    found = body;
  }
  return found;
}

Status refuse(std::string_view where, std::string_view what) {
  return Fail(std::string(where) + ": " + std::string(what), ErrorKind::kInvalidInput);
}

Status readCluster(const Node& c, std::string_view name, RestConfig& out) {
  const std::string where = "cluster " + inQuotes(name);
  if (!present(c)) return Fail(where + " has no server", ErrorKind::kInvalidInput);
  if (present(c["certificate-authority"]))
    return refuse(where, "certificate-authority names a file, which is not read; give certificate-authority-data");
  auto server = text(c, "server", where);
  if (!server) return Fail(server.error());
  if (server->empty()) return Fail(where + " has no server", ErrorKind::kInvalidInput);
  out.Host = *server;
  auto ca = data(c, "certificate-authority-data", where);
  if (!ca) return Fail(ca.error());
  out.CAData = std::move(*ca);
  if (Node v = c["insecure-skip-tls-verify"]; present(v)) {
    if (!v.IsScalar()) return refuse(where, "insecure-skip-tls-verify is not a boolean");
    bool b = false;
    if (!YAML::convert<bool>::decode(v, b)) return refuse(where, "insecure-skip-tls-verify is not a boolean");
    out.Insecure = b;
  }
  if (out.Insecure && !out.CAData.empty())
    return refuse(where, "certificate-authority-data and insecure-skip-tls-verify exclude each other");
  auto sn = text(c, "tls-server-name", where);
  if (!sn) return Fail(sn.error());
  out.TLSServerName = std::move(*sn);
  auto proxy = text(c, "proxy-url", where);
  if (!proxy) return Fail(proxy.error());
  out.ProxyURL = std::move(*proxy);
  return {};
}

Status readUser(const Node& u, std::string_view name, RestConfig& out) {
  const std::string where = "user " + inQuotes(name);
  if (!present(u)) return {};
  // Never run: a command line or a plugin that fetches credentials.
  for (const char* k : {"exec", "auth-provider"})
    if (present(u[k])) return refuse(where, std::string(k) + " is refused: no command or plugin is run for a kubeconfig");
  // Never read: files of this host would leave as credentials.
  for (const char* k : {"client-certificate", "client-key", "tokenFile"})
    if (present(u[k])) return refuse(where, std::string(k) + " names a file, which is not read; give the data inline");
  for (const char* k : {"as", "as-uid", "as-groups", "as-user-extra"})
    if (present(u[k])) return refuse(where, std::string(k) + ": impersonation is not supported");
  auto cert = data(u, "client-certificate-data", where);
  if (!cert) return Fail(cert.error());
  auto key = data(u, "client-key-data", where);
  if (!key) return Fail(key.error());
  if (cert->empty() != key->empty())
    return refuse(where, "client-certificate-data and client-key-data go together");
  out.CertData = std::move(*cert);
  out.KeyData = std::move(*key);
  auto token = text(u, "token", where);
  if (!token) return Fail(token.error());
  // The token goes into a header line.
  if (token->find_first_of("\r\n") != std::string::npos || token->find('\0') != std::string::npos)
    return refuse(where, "token holds a line break");
  out.BearerToken = std::move(*token);
  auto user = text(u, "username", where);
  if (!user) return Fail(user.error());
  auto pass = text(u, "password", where);
  if (!pass) return Fail(pass.error());
  out.Username = std::move(*user);
  out.Password = std::move(*pass);
  if (!out.BearerToken.empty() && (!out.Username.empty() || !out.Password.empty()))
    return refuse(where, "username/password or bearer token may be set, but not both");
  return {};
}

Result<RestConfig> load(std::string_view bytes) {
  Node root = YAML::Load(std::string(bytes));
  if (!present(root)) return Fail("kubeconfig is empty", ErrorKind::kInvalidInput);
  if (!root.IsMap()) return Fail("kubeconfig is not a mapping", ErrorKind::kInvalidInput);

  auto current = text(root, "current-context", "kubeconfig");
  if (!current) return Fail(current.error());
  if (current->empty()) return Fail("kubeconfig names no current-context", ErrorKind::kInvalidInput);
  auto ctx = entry(root, "contexts", "context", *current);
  if (!ctx) return Fail(ctx.error());
  if (!*ctx) return Fail("context " + inQuotes(*current) + " not found in kubeconfig", ErrorKind::kInvalidInput);
  const Node c = **ctx;
  const std::string where = "context " + inQuotes(*current);

  RestConfig out;
  std::string clusterName, userName;
  if (present(c)) {
    auto cl = text(c, "cluster", where);
    if (!cl) return Fail(cl.error());
    auto us = text(c, "user", where);
    if (!us) return Fail(us.error());
    auto ns = text(c, "namespace", where);
    if (!ns) return Fail(ns.error());
    clusterName = std::move(*cl);
    userName = std::move(*us);
    out.Namespace = std::move(*ns);
  }
  if (out.Namespace.empty()) out.Namespace = "default";

  if (clusterName.empty()) return Fail(where + " names no cluster", ErrorKind::kInvalidInput);
  auto cluster = entry(root, "clusters", "cluster", clusterName);
  if (!cluster) return Fail(cluster.error());
  if (!*cluster) return Fail("cluster " + inQuotes(clusterName) + " not found in kubeconfig", ErrorKind::kInvalidInput);
  if (auto st = readCluster(**cluster, clusterName, out); !st) return Fail(st.error());

  // A context without a user reaches the cluster anonymously.
  if (!userName.empty()) {
    auto user = entry(root, "users", "user", userName);
    if (!user) return Fail(user.error());
    if (!*user) return Fail("user " + inQuotes(userName) + " not found in kubeconfig", ErrorKind::kInvalidInput);
    if (auto st = readUser(**user, userName, out); !st) return Fail(st.error());
  }
  return out;
}

}  // namespace

Result<RestConfig> LoadKubeConfigFromBytes(std::string_view bytes) {
  if (bytes.size() > kMaxKubeConfigBytes)
    return Fail("kubeconfig is larger than " + std::to_string(kMaxKubeConfigBytes) + " bytes", ErrorKind::kInvalidInput);
  try {
    return load(bytes);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("kubeconfig does not parse: ") + e.what(), ErrorKind::kInvalidInput);
  } catch (const std::exception& e) {
    // yaml-cpp may also let a standard exception through (bad_alloc on a hostile document).
    return Fail(std::string("kubeconfig does not parse: ") + e.what(), ErrorKind::kInvalidInput);
  }
}

}  // namespace ordanix::services::k8s
