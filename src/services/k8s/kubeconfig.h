// The kubeconfig reader: a kubeconfig document (YAML) turned into the client
// configuration of its current context.
//
// Safe form: a kubeconfig reaches us from a request or from the console's
// database, and either may be written by someone who should not run programs or
// read files on this host. So the entries that make a client run a command
// (exec, auth-provider) or read a local file (certificate-authority,
// client-certificate, client-key, tokenFile) are refused, as is impersonation,
// which this client does not send and would silently widen access. Only the
// entries the current context uses are read; the others are never acted on.
//
//   auto cfg = k8s::LoadKubeConfigFromBytes(text);
//   if (!cfg) return Fail(cfg.error());   // parse, shape and safe-form errors
//   cfg->Host, cfg->Namespace ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ordanix::services::k8s {

// Larger documents are refused unparsed; real ones are a few kilobytes. The
// figure is what a request can carry: a cls_config query value is this many bytes
// as base64 (4 characters per 3 bytes) percent-encoded (up to 3 per character),
// at most 4 times the document, and it must fit the REST server's header bound
// with room for the rest of the request (checked at compile time beside the reader).
// Stored kubeconfigs get the same bound, so a cluster reads the same both ways.
inline constexpr std::size_t kMaxKubeConfigBytes = 60 * 1024;

// The client configuration of the current context; the *Data members hold the
// decoded PEM bytes.
struct RestConfig {
  std::string Host;       // the cluster's server, as written
  std::string Namespace;  // the context's namespace, "default" when it names none
  std::string CAData;
  bool Insecure = false;  // insecure-skip-tls-verify
  std::string TLSServerName;
  std::string ProxyURL;
  std::string CertData;
  std::string KeyData;
  std::string BearerToken;
  std::string Username;
  std::string Password;
};

// Parses `bytes` and derives the configuration of its current context. Errors
// name what is wrong: a document that does not parse or has another shape, a
// missing current context, cluster, user or server, or a refused entry.
Result<RestConfig> LoadKubeConfigFromBytes(std::string_view bytes);

}  // namespace ordanix::services::k8s
