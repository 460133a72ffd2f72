#include "integration/k8s/k8s_fixture.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/process.h"

namespace ordanix::k8stest {

namespace {

// A file that cannot be opened gives "" and no error, so MakePki reads only after all its steps
// have succeeded.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns nothing on success, otherwise the command line with its output and error text, ready to
// be shown as the reason.
std::optional<std::string> run(const std::vector<std::string>& argv) {
  auto r = testing::Run(argv);
  if (r.status == 0) return std::nullopt;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  return cmd + ": " + r.out + r.err;
}

}  // namespace

// Names the first tool that is missing. The openssl path has to stay the same as the one MakePki
// runs.
std::optional<std::string> Missing() {
  if (access(testsupport::PythonInterpreter(), X_OK) != 0) return "no python3";
  if (access("/usr/bin/openssl", X_OK) != 0) return "no openssl";
  return std::nullopt;
}

std::optional<std::string> MakePki(const std::string& dir, Pki& out) {
  out.dir = dir;
  const std::string o = "/usr/bin/openssl";
  auto p = [&](const std::string& n) { return dir + "/" + n; };
  {
    // The block closes both files, and so flushes them, before openssl reads them in the steps
    // below.
    std::ofstream ext(p("server.ext"));
    ext << "subjectAltName=DNS:k8s.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    std::ofstream cext(p("client.ext"));
    cext << "extendedKeyUsage=clientAuth\n";
  }
  // The order matters: a key before its request, and the CA before the certificates it signs. The
  // second CA signs nothing here; it serves as a trust root that must not match.
  std::vector<std::vector<std::string>> steps = {
      {o, "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("ca.key")},
      {o, "req", "-x509", "-new", "-key", p("ca.key"), "-subj", "/CN=test-ca", "-days", "2", "-out", p("ca.crt")},
      {o, "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("other.key")},
      {o, "req", "-x509", "-new", "-key", p("other.key"), "-subj", "/CN=other-ca", "-days", "2", "-out", p("other.crt")},
      {o, "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("server.key")},
      {o, "req", "-new", "-key", p("server.key"), "-subj", "/CN=k8s.test", "-out", p("server.csr")},
      {o, "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
       "-days", "2", "-extfile", p("server.ext"), "-out", p("server.crt")},
      {o, "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("client.key")},
      {o, "req", "-new", "-key", p("client.key"), "-subj", "/CN=admin/O=system:masters", "-out", p("client.csr")},
      {o, "x509", "-req", "-in", p("client.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
       "-days", "2", "-extfile", p("client.ext"), "-out", p("client.crt")},
  };
  // Stops at the first failure, since later steps read the files of earlier ones.
  for (const auto& s : steps)
    if (auto e = run(s)) return e;
  out.caPem = slurp(p("ca.crt"));
  out.serverCertPem = slurp(p("server.crt"));
  out.clientCertPem = slurp(p("client.crt"));
  out.clientKeyPem = slurp(p("client.key"));
  out.otherCaPem = slurp(p("other.crt"));
  return std::nullopt;
}

static std::vector<std::string> standInArgs(const Pki& pki, std::vector<std::string> extra) {
  std::vector<std::string> a = {"--cert",  pki.path("server.crt"), "--key",           pki.path("server.key"),
                                "--ca",    pki.path("ca.crt"),     "--token",         kToken,
                                "--forbidden-token", kForbiddenToken, "--basic", kBasic};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

StandIn::StandIn(const Pki& pki, std::vector<std::string> extraArgs)
    : peer_(testsupport::SourcePath("tests/fixtures/k8s/apiserver.py"), standInArgs(pki, std::move(extraArgs))) {}

std::vector<std::string> StandIn::TakeRequests() {
  std::string text = peer_.ReadFile("requests");
  // Reading and emptying are two steps, so call this once the answers are in and no request is
  // still under way.
  peer_.WriteFile("requests", "");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

std::string Base64(const std::string& bytes) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for short input. The casts keep
  // bytes from 0x80 up from turning negative and indexing outside the table. "Man" gives the
  // indices 19, 22, 5, 46, that is "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One byte left makes two characters and two "=", so "M" is "TQ=="; two left make three and one,
  // so "Ma" is "TWE=". A multiple of three adds nothing.
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

std::string QueryEscape(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shifts index the hex table:
  // "+" is 0x2B and becomes "%2B".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string KubeConfig(const KubeConfigSpec& s) {
  std::ostringstream y;
  y << "apiVersion: v1\nkind: Config\npreferences: {}\nclusters:\n";
  // The unused entries come before the real ones, so a reader that took the first entry instead of
  // following current-context would get the wrong server.
  for (int i = 0; i < s.unusedEntries; ++i)
    y << "- name: unused-" << i << "\n  cluster:\n    server: https://10.0.0." << i + 1
      << ":6443\n    certificate-authority-data: " << Base64(s.caPem) << "\n";
  y << "- name: test\n  cluster:\n    server: " << s.server << "\n";
  if (!s.caPem.empty()) y << "    certificate-authority-data: " << Base64(s.caPem) << "\n";
  if (s.insecure) y << "    insecure-skip-tls-verify: true\n";
  if (!s.tlsServerName.empty()) y << "    tls-server-name: " << s.tlsServerName << "\n";
  if (!s.proxyUrl.empty()) y << "    proxy-url: " << s.proxyUrl << "\n";
  // Inserted as given: the lines must bring their own four-space indentation and line end.
  y << s.extraClusterLines;
  y << "users:\n";
  for (int i = 0; i < s.unusedEntries; ++i) y << "- name: unused-" << i << "\n  user:\n    token: unused-token-" << i << "\n";
  y << "- name: tester\n  user:\n";
  if (!s.certPem.empty()) y << "    client-certificate-data: " << Base64(s.certPem) << "\n";
  if (!s.keyPem.empty()) y << "    client-key-data: " << Base64(s.keyPem) << "\n";
  if (!s.token.empty()) y << "    token: " << s.token << "\n";
  if (!s.username.empty()) y << "    username: " << s.username << "\n";
  if (!s.password.empty()) y << "    password: " << s.password << "\n";
  y << s.extraUserLines;
  // With nothing below it, "user:" would be a YAML null; the braces keep it an empty mapping.
  if (s.certPem.empty() && s.keyPem.empty() && s.token.empty() && s.username.empty() && s.extraUserLines.empty())
    y << "    {}\n";
  y << "contexts:\n";
  for (int i = 0; i < s.unusedEntries; ++i)
    y << "- name: unused-" << i << "\n  context:\n    cluster: unused-" << i << "\n    user: unused-" << i << "\n";
  y << "- name: test\n  context:\n    cluster: test\n    user: tester\n";
  if (!s.ns.empty()) y << "    namespace: " << s.ns << "\n";
  y << "current-context: test\n";
  return y.str();
}

}  // namespace ordanix::k8stest
