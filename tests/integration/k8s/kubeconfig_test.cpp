// The kubeconfig reader and the path rules of the client, without a server:
// what a document yields, which documents are refused and why, and that a
// refused entry (a command, a file) never gets as far as being acted on.
#include <gtest/gtest.h>
#include <unistd.h>

#include "integration/k8s/k8s_fixture.h"
#include "services/k8s/client.h"
#include "services/k8s/kubeconfig.h"
#include "support/python_peer.h"

namespace ordanix::services::k8s {
namespace {

using k8stest::Base64;

// What the clients of these tests share.
std::shared_ptr<const ClientState> state() {
  // A function-local static is built once, on the first call, so every client made in these tests
  // holds the same const object.
  static const auto s = std::make_shared<const ClientState>();
  return s;
}

// Serves only as bytes that go through Base64 and are compared on the way back; no test here hands
// it to a client.
const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Only what the current context leads to counts. User "unused" carries an exec entry, which would
// be refused on the chosen user, yet the document loads because ctx names u1.
TEST(KubeConfig, CurrentContextIsRead) {
  // The raw string is cut wherever a Base64 value goes in, so that the value ends up on the same
  // YAML line as its key. The indentation inside the pieces is part of the document.
  std::string doc = std::string(R"(apiVersion: v1
clusters:
- name: other
  cluster: {server: "https://10.9.9.9:6443"}
- name: c1
  cluster:
    server: https://127.0.0.1:6443/prefix/
    certificate-authority-data: )") + Base64(kPem) + R"(
    tls-server-name: k8s.test
    proxy-url: socks5://127.0.0.1:1080
- name: c1
  cluster:
    server: https://127.0.0.1:7443
    certificate-authority-data: )" + Base64(kPem) + R"(
users:
- name: u1
  user:
    client-certificate-data: )" + Base64("CERT") + R"(
    client-key-data: )" + Base64("KEY") + R"(
    token: abc
- name: unused
  user:
    exec: {command: /bin/touch, args: [/tmp/never]}
contexts:
- name: ctx
  context: {cluster: c1, user: u1, namespace: shop}
current-context: ctx
)";
  auto cfg = LoadKubeConfigFromBytes(doc);
  // Stops the test here on a refusal, since the lines below dereference cfg.
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // A repeated name: the later entry wins, as when the lists are read into maps.
  EXPECT_EQ(cfg->Host, "https://127.0.0.1:7443");
  // The fields hold the decoded bytes, not the base64 text of the document.
  EXPECT_EQ(cfg->CAData, kPem);
  // The first c1 sets k8s.test and the second sets nothing. An empty value shows that the later
  // entry replaces the earlier one whole; merging the two would leave k8s.test.
  EXPECT_EQ(cfg->TLSServerName, "");
  EXPECT_EQ(cfg->CertData, "CERT");
  EXPECT_EQ(cfg->KeyData, "KEY");
  EXPECT_EQ(cfg->BearerToken, "abc");
  EXPECT_EQ(cfg->Namespace, "shop");
}

// The context names no namespace, which must give "default" rather than an empty text. The cluster
// skips verification without a CA and the user has a password without a token, because each of
// those pairs is refused when combined.
TEST(KubeConfig, NamespaceDefaultsAndFieldsOfTheCluster) {
  std::string doc = R"(clusters:
- name: c
  cluster: {server: "https://h:1", insecure-skip-tls-verify: true, tls-server-name: k8s.test, proxy-url: "http://p:3128"}
users:
- name: u
  user: {username: admin, password: "p w"}
contexts:
- name: x
  context: {cluster: c, user: u}
current-context: x
)";
  auto cfg = LoadKubeConfigFromBytes(doc);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Namespace, "default");
  EXPECT_TRUE(cfg->Insecure);
  EXPECT_EQ(cfg->TLSServerName, "k8s.test");
  EXPECT_EQ(cfg->ProxyURL, "http://p:3128");
  EXPECT_EQ(cfg->Username, "admin");
  EXPECT_EQ(cfg->Password, "p w");
}

// A document around one user and one cluster; `user` and `cluster` are flow mappings.
std::string doc(const std::string& cluster, const std::string& user, const std::string& current = "x") {
  // The names c, u and x are fixed so that the context always resolves. A caller breaks the lookup
  // through `current`: a quoted empty text names no context, and "elsewhere" names one that is not
  // in the list.
  return "clusters:\n- name: c\n  cluster: " + cluster + "\nusers:\n- name: u\n  user: " + user +
         "\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: " + current + "\n";
}

// Each row should fail for its own reason. The 5000 brackets are balanced, so it is their depth
// that is refused. The oversized text is all '#', a YAML comment, which would otherwise count as
// empty; expecting "larger than" pins the size check ahead of that one.
TEST(KubeConfig, RefusedDocumentsSayWhy) {
  // A cluster that is accepted, for the rows whose fault lies in the user or in the context.
  const std::string ok = "{server: \"https://h:1\"}";
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // a part of the error text
  } cases[] = {
      {"not YAML", "clusters: [unclosed", "kubeconfig does not parse"},
      {"too deep", std::string(5000, '[') + std::string(5000, ']'), "kubeconfig does not parse"},
      {"empty", "", "kubeconfig is empty"},
      {"a list", "- a\n- b\n", "kubeconfig is not a mapping"},
      {"a scalar", "hello", "kubeconfig is not a mapping"},
      {"clusters of another shape", "clusters: {a: 1}\ncurrent-context: x\ncontexts: [{name: x, context: {cluster: a}}]",
       "clusters is not a list"},
      {"server not a text", doc("{server: [1, 2]}", "{}"), "server is not a text"},
      {"no current context", doc(ok, "{}", "\"\""), "names no current-context"},
      {"missing context", doc(ok, "{}", "elsewhere"), "context \"elsewhere\" not found"},
      {"no server", doc("{}", "{}"), "cluster \"c\" has no server"},
      {"bad base64", doc("{server: \"https://h:1\", certificate-authority-data: \"@@@\"}", "{}"),
       "certificate-authority-data: illegal base64 data at input byte 0"},
      {"insecure not a boolean", doc("{server: \"https://h:1\", insecure-skip-tls-verify: maybe}", "{}"),
       "insecure-skip-tls-verify is not a boolean"},
      {"exec plugin", doc(ok, "{exec: {command: /bin/touch, args: [/tmp/x]}}"), "exec is refused"},
      {"auth-provider", doc(ok, "{auth-provider: {name: oidc}}"), "auth-provider is refused"},
      {"CA file", doc("{server: \"https://h:1\", certificate-authority: /etc/passwd}", "{}"),
       "certificate-authority names a file"},
      {"certificate file", doc(ok, "{client-certificate: /etc/passwd}"), "client-certificate names a file"},
      {"key file", doc(ok, "{client-key: /etc/shadow}"), "client-key names a file"},
      {"token file", doc(ok, "{tokenFile: /usr/quovantix/halvane/etc/.cc}"), "tokenFile names a file"},
      {"impersonation", doc(ok, "{token: t, as: admin}"), "impersonation is not supported"},
      {"certificate without key", doc(ok, "{client-certificate-data: " + Base64("C") + "}"), "go together"},
      {"token and password", doc(ok, "{token: t, username: a, password: b}"), "not both"},
      {"token with a line break", doc(ok, "{token: \"a\\r\\nX-Evil: 1\"}"), "line break"},
      {"CA and insecure", doc("{server: \"https://h:1\", insecure-skip-tls-verify: true, certificate-authority-data: " +
                                  Base64(kPem) + "}",
                              "{}"),
       "exclude each other"},
      {"user not found", "clusters: [{name: c, cluster: {server: \"https://h:1\"}}]\ncontexts: [{name: x, context: "
                         "{cluster: c, user: ghost}}]\ncurrent-context: x\n",
       "user \"ghost\" not found"},
      {"too large", std::string(kMaxKubeConfigBytes + 1, '#'), "larger than"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadKubeConfigFromBytes(c.text);
    // An accepted document has no error to read on the next line, so the test ends here; a wrong
    // error text only marks its row as failed and the loop goes on.
    ASSERT_FALSE(cfg) << c.what;
    EXPECT_NE(cfg.error().Text().find(c.error), std::string::npos) << c.what << ": " << cfg.error().Text();
  }
}

// The command would create the marker file, so its absence after both calls shows that nothing was
// run.
TEST(KubeConfig, ARefusedExecIsNeverRun) {
  testsupport::ScopedTempDir dir("k8s-exec");
  const std::string marker = dir.Path() + "/ran";
  std::string text = doc("{server: \"https://127.0.0.1:1\"}",
                         "{exec: {apiVersion: client.authentication.k8s.io/v1, command: /usr/bin/touch, args: [" +
                             marker + "]}}");
  // Both ways of making a client take the kubeconfig text themselves, so each has to refuse the
  // entry.
  auto client = NewClient(state(), text);
  ASSERT_FALSE(client);
  auto dyn = NewDynamicClient(state(), text);
  ASSERT_FALSE(dyn);
  // access returns 0 when the file exists, so any other result means touch never made it.
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the exec command ran";
}

// These rules are checked through NewClient, not the reader alone. A server without a scheme is
// accepted, as are an IPv6 host and a path prefix, while credentials or a query in the server URL
// are refused.
TEST(KubeConfig, ServerAndProxyUrls) {
  struct Case {
    std::string cluster;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"{server: \"https://127.0.0.1:6443\"}", nullptr},
      {"{server: \"127.0.0.1:6443\"}", nullptr},
      {"{server: \"https://[::1]:6443/k8s/clusters/c-1\"}", nullptr},
      {"{server: \"file:///etc/passwd\"}", "only http and https"},
      {"{server: \"gopher://127.0.0.1:70\"}", "only http and https"},
      {"{server: \"https://user:pw@h:1\"}", "may not carry"},
      {"{server: \"https://h:1/?x=1\"}", "may not carry"},
      {"{server: \"https://h:1\", proxy-url: \"socks5h://127.0.0.1:1080\"}", nullptr},
      {"{server: \"https://h:1\", proxy-url: \"file:///etc/passwd\"}", "only http, https and socks"},
      {"{server: \"https://h:1\", proxy-url: \"telnet://p:23\"}", "only http, https and socks"},
      {"{server: \"https://h:1\", tls-server-name: \"a:b@c\"}", "is not a host name"},
  };
  for (const auto& c : cases) {
    // The user mapping is empty, so the cluster entry alone decides the outcome.
    auto client = NewClient(state(), doc(c.cluster, "{}"));
    if (!c.error) {
      EXPECT_TRUE(client) << c.cluster << ": " << client.error().Text();
    } else {
      ASSERT_FALSE(client) << c.cluster;
      EXPECT_NE(client.error().Text().find(c.error), std::string::npos) << c.cluster << ": " << client.error().Text();
    }
  }
}

// A slash or a dot segment inside a name would make the request address another path, so such
// names are refused instead of encoded.
TEST(PathSegmentRule, DotSegmentsAndSlashesAreRefusedOthersEncoded) {
  for (const char* bad : {"", ".", "..", "a/b", "/", "../kube-system"}) {
    auto s = PathSegment("name", bad);
    EXPECT_FALSE(s) << '"' << bad << '"';
  }
  // Names that stay one segment. The percent sign is encoded too: "%2e%2e" becomes "%252e%252e",
  // which decodes once to the literal name and not to "..". Three dots are an ordinary name, and a
  // character outside ASCII is encoded byte by byte, here two bytes in UTF-8.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"web", "web"}, {"a b", "a%20b"}, {"x?y#z", "x%3Fy%23z"}, {"%2e%2e", "%252e%252e"},
               {"...", "..."}, {"a.b_c~d-e", "a.b_c~d-e"}, {"\xc3\xa9", "%C3%A9"}};
  for (const auto& c : cases) {
    auto s = PathSegment("name", c.in);
    // Needed before the dereference below, as a refused name yields no value.
    ASSERT_TRUE(s) << c.in;
    EXPECT_EQ(*s, c.out);
  }
}

}  // namespace
}  // namespace ordanix::services::k8s
