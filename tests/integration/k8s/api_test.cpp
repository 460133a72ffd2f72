// The Kubernetes queries through the REST API over real HTTP: a stand-in API
// server over HTTPS with a CA made here, a real PostgreSQL holding tenants (the
// main database and a tenant's own) and container_cls rows, and the daemon's
// server on a free loopback port. Answers are gunzipped and read as JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/config.h"
#include "integration/k8s/k8s_fixture.h"
#include "integration/models/console_db.h"
#include "log/logger.h"
#include "services/base.h"
#include "services/k8s/client.h"
#include "services/k8s/handlers.h"
#include "services/k8s/kubeconfig.h"
#include "services/serve.h"
#include "support/gzip.h"
#include "support/http_client.h"
#include "support/process.h"

namespace ordanix::services::k8s {
namespace {

using k8stest::Base64;
using k8stest::KubeConfig;
using k8stest::KubeConfigSpec;
using k8stest::QueryEscape;
using Json = nlohmann::json;

// A bad stream is a non-fatal failure and gives "", which get() then reports a second time as text
// that is not JSON.
std::string gunzip(const std::string& in) {
  auto out = testing::Gunzip(in);
  EXPECT_TRUE(out) << "not one complete gzip stream";
  return out.value_or("");
}

// Each code marks the stage that refused: the parameters, finding or decoding the kubeconfig,
// reading it, and last the call itself with one code per route. A bad resource name counts as a
// failed call, so it carries the route's code.
constexpr int64_t kBadRequest = 1033330102, kGetKubeConfigFailed = 1033330301, kNewClientFailed = 1033330302,
                  kSvcFailed = 1033330303, kIngressFailed = 1033330304, kNodeError = 1033330305,
                  kGvrFailed = 1033330306;

// One program-wide set of servers: PostgreSQL takes seconds to start.
struct World {
  std::unique_ptr<testsupport::ScopedTempDir> dir;
  k8stest::Pki pki;
  std::unique_ptr<k8stest::StandIn> standIn;
  std::unique_ptr<models::itest::ConsoleDb> db;
  std::unique_ptr<ApiServer> api;
  // Why the setup stopped; empty means that all servers are up and the tests may run.
  std::string error;
};
// Owned by the suite: made in SetUpTestSuite, deleted and nulled in TearDownTestSuite. The helpers
// below read through it, so they work only between the two.
World* gWorld = nullptr;

// All tests share the servers, the rows and the published settings, so a test that changed one of
// these would change what the later ones see.
class K8sApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Assigned before the first check, since SetUp reads gWorld->error even when this function has
    // returned early.
    gWorld = new World;
    World& w = *gWorld;
    if (auto why = k8stest::Missing()) {
      w.error = *why;
      return;
    }
    if (auto why = models::itest::Missing(models::itest::Backend::Postgres)) {
      w.error = *why;
      return;
    }
    w.dir = std::make_unique<testsupport::ScopedTempDir>("k8s-api");
    if (auto e = k8stest::MakePki(w.dir->Path(), w.pki)) {
      w.error = *e;
      return;
    }
    // ServersThatFailAreBounded relies on both figures: 3000000 bytes is above its body limit of 1
    // << 20 = 1048576, and the slow answer has to outlast its total of 1500 ms.
    w.standIn = std::make_unique<k8stest::StandIn>(w.pki, std::vector<std::string>{"--slow", "5", "--huge", "3000000"});
    if (!w.standIn->Start(w.error)) return;
    auto db = models::itest::ConsoleDb::Start(models::itest::Backend::Postgres);
    if (!db) {
      w.error = db.error();
      return;
    }
    w.db = std::move(*db);
    auto* pg = w.db->pg();
    // Cluster cls-1 of the default tenant (main database) reaches the stand-in by
    // token; tenant acme keeps cls-9 in its own database, by client certificate.
    std::string mainCfg = KubeConfig({.server = w.standIn->Server(), .caPem = w.pki.caPem, .token = k8stest::kToken});
    // The context names the namespace "shop", which a query for cls-9 without a namespace
    // parameter is expected to use.
    std::string acmeCfg = KubeConfig({.server = w.standIn->Server(), .caPem = w.pki.caPem,
                                      .certPem = w.pki.clientCertPem, .keyPem = w.pki.clientKeyPem, .ns = "shop"});
    // A stored kubeconfig that must be refused because its user entry names a file; only the row
    // cls-file holds it.
    std::string fileCfg = KubeConfig({.server = "https://127.0.0.1:" + std::to_string(w.standIn->Port()),
                                      .caPem = w.pki.caPem, .extraUserLines = "    tokenFile: /etc/hostname\n"});
    // Dollar quoting lets the YAML with its line breaks and quotes into the SQL unescaped; it
    // holds as long as the text does not contain $k$ itself.
    auto q = [](const std::string& s) { return "$k$" + s + "$k$"; };
    // The braced list is evaluated from left to right before the loop starts, so the database acme
    // exists when the third command connects to it. All three run even if the first fails, and the
    // first failure is the one reported. The UPDATE needs the row cls-1 to be there already:
    // matching no row is not an error to psql.
    for (auto r : {pg->Psql("UPDATE app.container_cls SET cls_config = " + q(mainCfg) + " WHERE cls_uuid = 'cls-1'; "
                            "INSERT INTO app.container_cls VALUES ('cls-file', 'f', 1, " + q(fileCfg) + ");",
                            "console"),
                   pg->Psql("CREATE DATABASE acme"),
                   pg->Psql("CREATE SCHEMA app; CREATE TABLE app.container_cls (cls_uuid varchar(40) UNIQUE, "
                            "cls_name varchar(255), cls_type integer, cls_config text); "
                            "INSERT INTO app.container_cls VALUES ('cls-9', 'acme-k8s', 1, " + q(acmeCfg) + ");",
                            "acme")}) {
      if (r.exitCode != 0) {
        w.error = "seeding: " + r.output;
        return;
      }
    }
    // Tenants are looked up through the published settings, so they name the test database before
    // the server takes its first request.
    config::Config c = w.db->Settings();
    c.DB.DBName = w.db->DbName();
    config::Publish(c);
    auto o = ApiServerOptions();
    // Port 0 lets the kernel choose a free port; get() asks the running server which one it was.
    o.port = 0;
    ApiServerDeps deps;
    deps.k8s = Handlers(std::make_shared<const ClientState>());
    w.api = std::make_unique<ApiServer>(o, std::move(deps));
    // A failed start is kept like the other reasons, and SetUp turns it into a skip or a failure.
    if (auto st = w.api->Start(); !st) w.error = st.error().Text();
  }
  static void TearDownTestSuite() {
    delete gWorld;
    gWorld = nullptr;
  }
  void SetUp() override {
    // A machine without the tools skips the tests, but in CI that would hide them, so there it is
    // a failure. FAIL() returns, so the skip is reached only outside CI; after either one gtest
    // does not run the test body.
    if (!gWorld->error.empty()) {
      if (testsupport::InCI()) FAIL() << gWorld->error;
      GTEST_SKIP() << gWorld->error;
    }
    (void)gWorld->standIn->TakeRequests();  // each test sees its own requests only
  }
  // GET of `target` (of the suite's server unless `port` names another); the envelope read as JSON.
  Json get(const std::string& target, int port = 0) {
    // A listening server never has port 0, so 0 is free to stand for the suite's own server.
    if (port == 0) port = gWorld->api->Port();
    auto r = testing::Http(port, testing::HttpCall("GET", target).Timeout(std::chrono::seconds(60)));
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void;
    // the early return below takes their place.
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return Json();
    // Refused queries are answered with HTTP 200 too; only the code inside the envelope tells
    // success from failure.
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->Header("content-encoding"), "gzip");
    // With exceptions off, text that does not parse comes back as a discarded value, which the
    // next check reports together with the target.
    Json j = Json::parse(gunzip(r->body), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << target;
    return j;
  }
  // The base64 is escaped as well, since it may hold "+", "/" and "=", and a bare "+" in a query
  // can be read as a space.
  static std::string cfgQuery(const KubeConfigSpec& s) { return "cls_config=" + QueryEscape(Base64(KubeConfig(s))); }
  static KubeConfigSpec byToken() {
    return {.server = gWorld->standIn->Server(), .caPem = gWorld->pki.caPem, .token = k8stest::kToken};
  }
  // Taking the list empties it: a second call returns only what arrived since the first. Tests
  // therefore call it once per query and keep the result.
  std::vector<std::string> requests() { return gWorld->standIn->TakeRequests(); }
};

// A failure envelope with its code, an empty message and the reason in "error".
void expectFailure(const Json& j, int64_t code, const std::string& errorPart, const std::string& what) {
  // A missing code reads as 0, which is the code of success, so it cannot pass for one of the
  // failure codes.
  EXPECT_EQ(j.value("code", int64_t(0)), code) << what << ": " << j.dump();
  // The default "?" makes a missing message fail, as "" is the value wanted here.
  EXPECT_EQ(j.value("message", std::string("?")), "") << what;
  // An empty errorPart would be found in any text, even that of an absent member, so callers have
  // to pass a real part of the reason.
  EXPECT_NE(j.value("error", std::string()).find(errorPart), std::string::npos) << what << ": " << j.dump();
  EXPECT_FALSE(j.contains("data")) << what;
}

TEST_F(K8sApi, QueriesReturnTheObjectsOfTheApiServer) {
  const std::string cfg = cfgQuery(byToken());
  // The same credentials with a namespace in the context, to show that it is used when the query
  // gives none.
  const std::string cfgShop = cfgQuery([] { auto s = byToken(); s.ns = "shop"; return s; }());
  struct Case {
    std::string target;
    std::string path;  // what the stand-in was asked
    std::string kind;
    std::string name;  // metadata.name of the object, or "" for a list
    // Compared only when name is empty, that is for lists.
    std::size_t items = 0;
  } cases[] = {
      {"/v2/k8s/svc?name=web&namespace=shop&" + cfg, "/api/v1/namespaces/shop/services/web", "Service", "web"},
      // No namespace parameter, none in the context: "default".
      {"/v2/k8s/svc?name=kubernetes&" + cfg, "/api/v1/namespaces/default/services/kubernetes", "Service",
       "kubernetes"},
      // The context's namespace when the parameter is absent.
      {"/v2/k8s/svc?name=web&" + cfgShop, "/api/v1/namespaces/shop/services/web", "Service", "web"},
      {"/v2/k8s/svc?name=a%20b&" + cfg, "/api/v1/namespaces/default/services/a%20b", "Service", "a b"},
      {"/v2/k8s/ingress?name=web&namespace=shop&" + cfg, "/apis/networking.k8s.io/v1/namespaces/shop/ingresses/web",
       "Ingress", "web"},
      {"/v2/k8s/node?name=node-b&namespace=ignored&" + cfg, "/api/v1/nodes/node-b", "Node", "node-b"},
      {"/v2/k8s/node?" + cfg, "/api/v1/nodes", "NodeList", "", 2},
      {"/v2/k8s/gvr/pods/v1?name=x&namespace=shop&" + cfg, "/api/v1/namespaces/shop/pods", "PodList", "", 2},
      {"/v2/k8s/gvr/pods/v1?name=x&" + cfg, "/api/v1/namespaces/default/pods", "PodList", "", 1},
      {"/v2/k8s/gvr/deployments/apps/v1?name=x&namespace=shop&" + cfg, "/apis/apps/v1/namespaces/shop/deployments",
       "DeploymentList", "", 1},
  };
  for (const auto& c : cases) {
    Json j = get(c.target);
    // The default is -1 here because 0 means success: an envelope without a code must not pass.
    EXPECT_EQ(j.value("code", int64_t(-1)), 0) << c.path << ": " << j.dump();
    EXPECT_EQ(j.value("message", std::string()), "成功");
    // Fatal, because the lines below index into data and would otherwise work on a missing or
    // wrongly typed member.
    ASSERT_TRUE(j.contains("data") && j["data"].is_object()) << c.path << ": " << j.dump();
    const Json& d = j["data"];
    EXPECT_EQ(d.value("kind", ""), c.kind) << c.path;
    if (!c.name.empty()) EXPECT_EQ(d["metadata"].value("name", ""), c.name) << c.path;
    else EXPECT_EQ(d["items"].size(), c.items) << c.path;
    auto seen = requests();
    // One query makes exactly one call, so the path is built from the query alone, with no
    // discovery request before it. The check is fatal because seen[0] follows.
    ASSERT_EQ(seen.size(), 1u) << c.path;
    EXPECT_EQ(seen[0], c.path + " token -") << c.path;
  }
  // The object is embedded as JSON, member for member as the server sent it.
  Json svc = get("/v2/k8s/svc?name=web&namespace=shop&" + cfg)["data"];
  // Compared as a number: 8080 turned into a string on the way would fail.
  EXPECT_EQ(svc["spec"]["ports"][0]["targetPort"], 8080);
  EXPECT_EQ(svc["metadata"]["labels"]["app"], "web");
}

TEST_F(K8sApi, CredentialsAndServerName) {
  auto s = byToken();
  struct Case {
    std::string what;
    KubeConfigSpec spec;
    std::string seen;         // "<how let in> <server name>", "" when nothing reached the stand-in
    const char* errorPart;    // nullptr: success
  } cases[] = {
      {"client certificate",
       {.server = s.server, .caPem = gWorld->pki.caPem, .certPem = gWorld->pki.clientCertPem,
        .keyPem = gWorld->pki.clientKeyPem},
       "cert -", nullptr},
      {"basic auth", {.server = s.server, .caPem = gWorld->pki.caPem, .username = "admin", .password = "s3cret"},
       "basic -", nullptr},
      {"server name", [&] { auto x = s; x.tlsServerName = "k8s.test"; return x; }(), "token k8s.test", nullptr},
      {"wrong server name", [&] { auto x = s; x.tlsServerName = "wrong.test"; return x; }(), "", "Get \"https://wrong.test:"},
      {"no credentials", {.server = s.server, .caPem = gWorld->pki.caPem}, "anonymous -", "Unauthorized"},
      {"refused token", [&] { auto x = s; x.token = k8stest::kForbiddenToken; return x; }(), "forbidden -",
       "services is forbidden: User \"viewer\" cannot get resource \"services\""},
      {"another CA", [&] { auto x = s; x.caPem = gWorld->pki.otherCaPem; return x; }(), "", "Get \"https://127.0.0.1:"},
      {"insecure", [&] { auto x = s; x.caPem.clear(); x.insecure = true; return x; }(), "token -", nullptr},
  };
  for (const auto& c : cases) {
    Json j = get("/v2/k8s/svc?name=web&namespace=shop&" + cfgQuery(c.spec));
    if (!c.errorPart) {
      EXPECT_EQ(j.value("code", int64_t(-1)), 0) << c.what << ": " << j.dump();
      EXPECT_EQ(j["data"]["metadata"].value("name", ""), "web") << c.what;
    } else {
      // Even a failed handshake carries the route's code: the kubeconfig itself was readable, and
      // only the call went wrong.
      expectFailure(j, kSvcFailed, c.errorPart, c.what);
    }
    // Drained on success and failure alike, so that a request of one case is not counted for the
    // next.
    auto seen = requests();
    if (c.seen.empty()) {
      EXPECT_TRUE(seen.empty()) << c.what;
    } else {
      ASSERT_EQ(seen.size(), 1u) << c.what;
      EXPECT_EQ(seen[0], "/api/v1/namespaces/shop/services/web " + c.seen) << c.what;
    }
  }
}

TEST_F(K8sApi, ParametersAndKubeconfigsThatAreRefused) {
  testsupport::ScopedTempDir dir("k8s-exec");
  // The exec kubeconfig below would create this file with touch; its absence at the end proves
  // that the command was not run.
  const std::string marker = dir.Path() + "/ran";
  // The token is cleared so that the added lines are the user's only credentials.
  auto withUser = [](std::string lines) { auto x = byToken(); x.token.clear(); x.extraUserLines = std::move(lines); return x; };
  const std::string cfg = cfgQuery(byToken());
  // A query needs a kubeconfig, or both cc_uuid and cls_uuid, and a name on each route but the
  // Node one. The gvr route wants the name too, although it answers with a list.
  struct Case {
    std::string target;
    int64_t code;
    std::string errorPart;  // "" for badRequest (no "error")
  } cases[] = {
      {"/v2/k8s/svc?cc_uuid=cc-0001&name=web", kBadRequest, ""},
      {"/v2/k8s/svc?cls_uuid=cls-1&name=web", kBadRequest, ""},
      {"/v2/k8s/svc?" + cfg, kBadRequest, ""},
      {"/v2/k8s/ingress?" + cfg, kBadRequest, ""},
      {"/v2/k8s/node?name=node-a", kBadRequest, ""},
      {"/v2/k8s/gvr/pods/v1?" + cfg, kBadRequest, ""},
      {"/v2/k8s/svc?name=web&cls_config=%21%21notbase64", kGetKubeConfigFailed, "illegal base64 data at input byte 0"},
      {"/v2/k8s/svc?name=web&cls_config=" + QueryEscape(Base64("clusters: [unclosed")), kNewClientFailed,
       "kubeconfig does not parse"},
      {"/v2/k8s/svc?name=web&cls_config=" + QueryEscape(Base64("- just\n- a list\n")), kNewClientFailed,
       "not a mapping"},
      {"/v2/k8s/node?cls_config=" + QueryEscape(Base64("current-context: gone\ncontexts: []\n")), kNewClientFailed,
       "context \"gone\" not found"},
      {"/v2/k8s/svc?name=web&" +
           cfgQuery(withUser("    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: /usr/bin/touch\n"
                             "      args: [\"" + marker + "\"]\n")),
       kNewClientFailed, "exec is refused"},
      {"/v2/k8s/gvr/pods/v1?name=x&" + cfgQuery(withUser("    tokenFile: /etc/hostname\n")), kNewClientFailed,
       "tokenFile names a file"},
      {"/v2/k8s/svc?name=web&" + cfgQuery([] { auto x = byToken(); x.proxyUrl = "file:///etc/passwd"; return x; }()),
       kNewClientFailed, "only http, https and socks"},
      // Names that would step to another resource never leave the daemon.
      {"/v2/k8s/svc?name=..&" + cfg, kSvcFailed, "invalid name \"..\""},
      {"/v2/k8s/svc?name=web&namespace=..&" + cfg, kSvcFailed, "invalid namespace \"..\""},
      {"/v2/k8s/ingress?name=a%2Fb&" + cfg, kIngressFailed, "invalid name \"a/b\""},
      {"/v2/k8s/node?name=.&" + cfg, kNodeError, "invalid name \".\""},
      {"/v2/k8s/gvr/pods/%2E%2E/v1?name=x&" + cfg, kGvrFailed, "invalid group \"..\""},
      {"/v2/k8s/gvr/pods%2Fx/v1?name=x&" + cfg, kGvrFailed, "invalid resource \"pods/x\""},
      {"/v2/k8s/svc?name=nope&" + cfg, kSvcFailed, "services \"nope\" not found"},
      {"/v2/k8s/ingress?name=nope&namespace=shop&" + cfg, kIngressFailed, "ingresses \"nope\" not found"},
      {"/v2/k8s/node?name=node-z&" + cfg, kNodeError, "nodes \"node-z\" not found"},
      {"/v2/k8s/gvr/widgets/example.test/v1?name=x&" + cfg, kGvrFailed,
       "the server could not find the requested resource"},
  };
  // Summed over all cases and compared once at the end, against the number of cases that are meant
  // to be sent.
  std::size_t reached = 0;
  for (const auto& c : cases) {
    Json j = get(c.target);
    if (c.code == kBadRequest) {
      // The whole envelope is compared, which also rules out an "error" or "data" member.
      // nlohmann::json sorts the keys of an object, so the order here is alphabetical and says
      // nothing about the order sent.
      EXPECT_EQ(j.dump(), R"({"code":1033330102,"id":"","message":"请求参数错误"})") << c.target;
    } else {
      expectFailure(j, c.code, c.errorPart, c.target);
    }
    reached += requests().size();
  }
  EXPECT_EQ(reached, 4u) << "only the four unknown names reach the API server";
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the exec command ran";
}

TEST_F(K8sApi, ServersThatFailAreBounded) {
  // A server of its own, whose calls have lower limits.
  auto o = ApiServerOptions();
  o.port = 0;
  ApiServerDeps deps;
  deps.k8s = Handlers(std::make_shared<const ClientState>(
      CallLimits{.connect = std::chrono::milliseconds(2000), .total = std::chrono::milliseconds(1500), .maxBody = 1 << 20}));
  ApiServer bounded(o, std::move(deps));
  ASSERT_TRUE(bounded.Start());
  // Port 1 on loopback: privileged and unused, so the connection is refused.
  const int closed = 1;
  const std::string cfg = cfgQuery(byToken());
  struct Case {
    std::string target;
    std::string errorPart;
  } cases[] = {
      {"/v2/k8s/svc?name=slow&" + cfg, "timed out"},
      {"/v2/k8s/svc?name=notjson&" + cfg, "the answer is not a JSON object: <html>"},
      {"/v2/k8s/svc?name=huge&" + cfg, "the answer is larger than 1048576 bytes"},
      {"/v2/k8s/svc?name=redirect&" + cfg, "the server answered HTTP 302"},
      {"/v2/k8s/svc?name=web&" + cfgQuery([&] { auto x = byToken(); x.server = "https://127.0.0.1:" + std::to_string(closed); return x; }()),
       "Get \"https://127.0.0.1:" + std::to_string(closed) + "/api/v1/namespaces/default/services/web\": "},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    Json j = get(c.target, bounded.Port());
    expectFailure(j, kSvcFailed, c.errorPart, c.target);
    // A loose bound for busy machines, yet below the 60 seconds that get() itself would wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.target;
  }
  // Taken once after the loop: what matters is which paths were asked for in all, not how many
  // requests each case made.
  auto seen = requests();
  // The redirect was not followed: the Node list was never asked for.
  for (const auto& s : seen) EXPECT_EQ(s.find("/api/v1/nodes"), std::string::npos) << s;
}

TEST_F(K8sApi, StoredClustersOfTenants) {
  // cc_uuid selects the tenant and with it the database, then cls_uuid selects the row there. The
  // crossed pairs, cc-0002 with cls-1 and cc-0001 with cls-9, show that a cluster missing in one
  // database is not looked for in the other.
  struct Case {
    std::string query;
    int64_t code;
    std::string errorPart;  // or the seen request on success
  } cases[] = {
      // Default tenant: the cluster is in the main database.
      {"cc_uuid=cc-0001&cls_uuid=cls-1&name=web&namespace=shop", 0, "/api/v1/namespaces/shop/services/web token -"},
      // Tenant acme: its own database, the context's namespace "shop", a client certificate.
      {"cc_uuid=cc-0002&cls_uuid=cls-9&name=web", 0, "/api/v1/namespaces/shop/services/web cert -"},
      {"cc_uuid=cc-none&cls_uuid=cls-1&name=web", kGetKubeConfigFailed, "can not find cluster by cc_uuid: cc-none"},
      {"cc_uuid=cc-0001&cls_uuid=cls-none&name=web", kGetKubeConfigFailed, "can not find cluster by cls_uuid: cls-none"},
      // acme's clusters are not in the main database, nor the main ones in acme's.
      {"cc_uuid=cc-0002&cls_uuid=cls-1&name=web", kGetKubeConfigFailed, "can not find cluster by cls_uuid: cls-1"},
      {"cc_uuid=cc-0001&cls_uuid=cls-9&name=web", kGetKubeConfigFailed, "can not find cluster by cls_uuid: cls-9"},
      // A stored text is read in the same safe form.
      {"cc_uuid=cc-0001&cls_uuid=cls-file&name=web", kNewClientFailed, "tokenFile names a file"},
      // A stored text that is not a whole kubeconfig.
      {"cc_uuid=cc-0001&cls_uuid=cls-2&name=web", kNewClientFailed, "kubeconfig names no current-context"},
      // The kubeconfig of the request wins; the unknown tenant is never looked up.
      {"cc_uuid=cc-none&cls_uuid=cls-none&name=web&namespace=shop&" + cfgQuery(byToken()), 0,
       "/api/v1/namespaces/shop/services/web token -"},
  };
  for (const auto& c : cases) {
    Json j = get("/v2/k8s/svc?" + c.query);
    // Taken before the branch, because a failure also has to show that nothing was sent.
    auto seen = requests();
    if (c.code == 0) {
      EXPECT_EQ(j.value("code", int64_t(-1)), 0) << c.query << ": " << j.dump();
      EXPECT_EQ(j["data"]["metadata"].value("name", ""), "web") << c.query;
      ASSERT_EQ(seen.size(), 1u) << c.query;
      EXPECT_EQ(seen[0], c.errorPart) << c.query;
    } else {
      expectFailure(j, c.code, c.errorPart, c.query);
      EXPECT_TRUE(seen.empty()) << c.query;
    }
  }
}

// TLS sessions are resumed across requests: one made with some credentials and
// trust settings must never let in a request with others (nor skip its checks).
TEST_F(K8sApi, TlsSessionsStayWithTheirCredentials) {
  const KubeConfigSpec cert{.server = byToken().server, .caPem = gWorld->pki.caPem,
                            .certPem = gWorld->pki.clientCertPem, .keyPem = gWorld->pki.clientKeyPem};
  // The spec is taken by value, so each change is made to a copy and cert stays as it is for the
  // later steps.
  auto with = [](KubeConfigSpec s, auto change) { change(s); return s; };
  // The order is part of the test. A resumed TLS session skips the certificate exchange, so each
  // step that must fail follows one that succeeded and may have left a session behind. With the
  // wrong CA first there would be nothing to resume, and the check would prove little.
  struct Step {
    std::string what;
    KubeConfigSpec spec;
    std::string seen;       // as in CredentialsAndServerName
    const char* errorPart;  // nullptr: success
  } steps[] = {
      {"certificate", cert, "cert -", nullptr},
      {"certificate again", cert, "cert -", nullptr},
      {"same server, no credentials", with(cert, [](auto& s) { s.certPem.clear(), s.keyPem.clear(); }),
       "anonymous -", "Unauthorized"},
      {"same certificate, another CA", with(cert, [&](auto& s) { s.caPem = gWorld->pki.otherCaPem; }), "",
       "Get \"https://127.0.0.1:"},
      {"certificate, unchecked", with(cert, [](auto& s) { s.caPem.clear(), s.insecure = true; }), "cert -", nullptr},
      {"after the unchecked one, another CA", with(cert, [&](auto& s) { s.caPem = gWorld->pki.otherCaPem; }), "",
       "Get \"https://127.0.0.1:"},
      {"token on the same server", byToken(), "token -", nullptr},
      {"another token, all else the same", with(byToken(), [](auto& s) { s.token = k8stest::kForbiddenToken; }),
       "forbidden -", "services is forbidden"},
      {"certificate after all", cert, "cert -", nullptr},
  };
  for (const auto& c : steps) {
    Json j = get("/v2/k8s/svc?name=web&namespace=shop&" + cfgQuery(c.spec));
    if (!c.errorPart) {
      EXPECT_EQ(j.value("code", int64_t(-1)), 0) << c.what << ": " << j.dump();
    } else {
      expectFailure(j, kSvcFailed, c.errorPart, c.what);
    }
    auto seen = requests();
    // An empty "seen" means that the handshake itself must fail. A request noted here would mean
    // that a session made under other trust settings was taken up again.
    if (c.seen.empty()) {
      EXPECT_TRUE(seen.empty()) << c.what;
    } else {
      ASSERT_EQ(seen.size(), 1u) << c.what;
      EXPECT_EQ(seen[0], "/api/v1/namespaces/shop/services/web " + c.seen) << c.what;
    }
  }

  // Calls at once, with two sets of credentials, each let in as itself.
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> callers;
    // Odd callers use the certificate and even ones the token: four callers of each kind with four
    // calls each make 16 requests per kind and 32 in all.
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&, i] {
        const std::string q = cfgQuery(i % 2 ? cert : byToken());
        for (int k = 0; k < 4; ++k)
          if (get("/v2/k8s/svc?name=web&namespace=shop&" + q).value("code", int64_t(-1)) == 0) ++answered;
      });
  }
  EXPECT_EQ(answered.load(), 32);
  auto seen = requests();
  // The whole line is compared, so a request let in with the other caller's credentials moves from
  // one count to the other and both checks fail.
  auto count = [&](const std::string& how) {
    return std::count(seen.begin(), seen.end(), "/api/v1/namespaces/shop/services/web " + how);
  };
  EXPECT_EQ(count("cert -"), 16);
  EXPECT_EQ(count("token -"), 16);
}

TEST_F(K8sApi, ARealisticKubeconfigInTheQuery) {
  auto s = byToken();
  s.certPem = gWorld->pki.clientCertPem;
  s.keyPem = gWorld->pki.clientKeyPem;
  // Without the token the client certificate is the one credential left, so its key and
  // certificate have to survive the long query.
  s.token.clear();
  // Each unused cluster repeats the CA certificate, which is what brings the query up to the size
  // checked below.
  s.unusedEntries = 6;
  std::string query = cfgQuery(s);
  ASSERT_GE(query.size(), 8u * 1024) << "the query is meant to be 8-12 KB";
  ASSERT_LE(query.size(), 12u * 1024);
  for (const char* route : {"/v2/k8s/svc?name=web&namespace=shop&", "/v2/k8s/gvr/deployments/apps/v1?name=x&"}) {
    Json j = get(route + query);
    EXPECT_EQ(j.value("code", int64_t(-1)), 0) << route << j.dump().substr(0, 300);
  }
  EXPECT_EQ(requests().size(), 2u);
}

// One figure bounds a kubeconfig: the largest the reader takes still fits the
// request line as base64, percent-encoded, whatever its bytes.
TEST_F(K8sApi, TheLargestKubeconfigFitsTheRequestLine) {
  // Pads with a YAML comment, so the text reaches the exact size and still means the same
  // kubeconfig. The size must not be below the text's own: the subtraction is unsigned and would
  // wrap round to a huge count.
  auto padded = [](std::size_t size) {
    std::string text = KubeConfig(byToken()) + "\n#";
    EXPECT_LE(text.size(), size);
    text.append(size - text.size(), 'x');
    return text;
  };
  Json j = get("/v2/k8s/svc?name=web&namespace=shop&cls_config=" + QueryEscape(Base64(padded(kMaxKubeConfigBytes))));
  EXPECT_EQ(j.value("code", int64_t(-1)), 0) << j.dump().substr(0, 300);
  EXPECT_EQ(requests().size(), 1u);

  // Bytes whose base64 is all "+" and "/": every character percent-encoded.
  std::string worst;
  while (worst.size() < kMaxKubeConfigBytes) worst += "\xfb\xef\xbe\xff\xff\xff";
  // The loop appends six bytes at a time and can overshoot, so the text is cut back to exactly the
  // limit.
  worst.resize(kMaxKubeConfigBytes);
  const std::string value = QueryEscape(Base64(worst));
  // Three bytes give four base64 characters, and each of these becomes three, such as %2B, so n
  // bytes end up as about 4n. The 8 is slack for the last group, which the cut may leave with a
  // character that needs no escaping.
  ASSERT_GE(value.size(), 4 * kMaxKubeConfigBytes - 8);
  j = get("/v2/k8s/svc?name=web&namespace=shop&cls_config=" + value);  // answered 200, not 431
  // The reader's code, not the one for bad base64: the value arrived whole, was decoded, and only
  // then failed as a kubeconfig.
  EXPECT_EQ(j.value("code", int64_t(-1)), kNewClientFailed) << j.dump().substr(0, 300);

  // One byte more is refused by the reader with its own message, so it is the limit on the
  // kubeconfig that is met first and not the one on the request line.
  j = get("/v2/k8s/svc?name=web&cls_config=" + QueryEscape(Base64(padded(kMaxKubeConfigBytes + 1))));
  expectFailure(j, kNewClientFailed, "kubeconfig is larger than " + std::to_string(kMaxKubeConfigBytes) + " bytes",
                "one byte over");
  // Covers both refused queries, since the list was last emptied after the one that succeeded.
  EXPECT_TRUE(requests().empty());
}

// The request URL is logged per request: the kubeconfig in it never is.
TEST_F(K8sApi, KubeconfigsNeverReachTheLog) {
  testing::TempDir dir;
  log::Rotation r;
  r.file = dir / "ordanix.log";
  // Debug level, so that the more detailed lines are searched for secrets too.
  log::SetForTesting(log::NewLogger("ordanix", log::Level::Debug, r, false, true));
  const std::string b64 = Base64(KubeConfig(byToken()));
  // The parameter stands last, in the middle, unescaped, with a value that is not base64, and with
  // its own name percent-encoded. The fourth carries the token in plain text, which an error
  // quoting the value would give away.
  const std::vector<std::string> targets = {
      "/v2/k8s/svc?name=web&namespace=shop&cls_config=" + QueryEscape(b64),
      "/v2/k8s/node?cls_config=" + QueryEscape(b64) + "&name=nope",
      "/v2/k8s/gvr/pods/v1?cls_config=" + b64 + "&name=x",  // unescaped: "+" and "/" as they are
      "/v2/k8s/svc?name=web&cls_config=%21%21notbase64" + QueryEscape(k8stest::kToken),
      "/v2/k8s/svc?name=web&cls%5Fconfig=" + QueryEscape(b64),
  };
  // The answers do not matter here, only what is logged on the way, so both successes and refusals
  // are welcome.
  for (const auto& t : targets) (void)get(t);
  // Taken out of use before the file is read and before dir goes away with it.
  log::SetForTesting(nullptr);
  const std::string logs = testing::ReadFile(dir / "ordanix.log");
  // Only the value is masked, up to the next "&" or the end; the other parameters stay readable
  // and the name stays as the client wrote it.
  EXPECT_NE(logs.find(R"("url":"/v2/k8s/svc?name=web&namespace=shop&cls_config=******")"), std::string::npos) << logs;
  EXPECT_NE(logs.find(R"("url":"/v2/k8s/node?cls_config=******&name=nope")"), std::string::npos) << logs;
  EXPECT_NE(logs.find(R"("url":"/v2/k8s/svc?name=web&cls%5Fconfig=******")"), std::string::npos) << logs;
  // Pieces are searched for, not the whole value, so that a mask that stops partway is noticed:
  // the start in plain and escaped form, and 40 characters from the middle.
  for (const std::string& secret : {b64.substr(0, 40), QueryEscape(b64).substr(0, 40), b64.substr(b64.size() / 2, 40),
                                    std::string(k8stest::kToken), std::string("notbase64")})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace ordanix::services::k8s
