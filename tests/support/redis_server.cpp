/*
 * Starts redis-server processes on loopback and reports failures as text in a problem string
 * instead of throwing. A RedisServer picks a port, makes a certificate if it needs one, spawns the
 * program and watches its log until it accepts connections; Stop and Start then allow a restart on
 * the same port. RedisCluster and RedisGroup build several of these on consecutive loopback
 * addresses with one shared port. The cluster also joins its nodes through redis-cli and waits
 * until they agree. Check Ok() before using any of them, since a constructor returns early on
 * failure.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace ordanix::testing {
namespace {

using namespace std::chrono_literals;

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

const char* kServer = "/usr/bin/redis-server";
const char* kCli = "/usr/bin/redis-cli";
const char* kOpenssl = "/usr/bin/openssl";

// Tests by binding and closing at once, so the answer holds only for that moment. SO_REUSEADDR is
// not set, so a port with connections still in TIME_WAIT can count as taken too.
bool portFree(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Names just the first missing program. openssl is required even when a test uses no TLS.
std::string RedisMissing() {
  if (!executable(kServer)) return std::string(kServer) + " not found (package redis-server)";
  if (!executable(kCli)) return std::string(kCli) + " not found (package redis-tools)";
  if (!executable(kOpenssl)) return std::string(kOpenssl) + " not found (package openssl)";
  return {};
}

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Draws from 20000 to 39999, so the bus port, 10000 higher, is at most 49999 and stays in the
// valid range. Returns 0 when 500 draws find nothing.
int FreePortOn(const std::vector<std::string>& hosts, bool bus) {
  static std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 500; ++i) {
    int p = 20000 + static_cast<int>(rng() % 20000);
    bool ok = true;
    for (const auto& h : hosts) ok = ok && portFree(h, p) && (!bus || portFree(h, p + 10000));
    if (ok) return p;
  }
  return 0;
}

std::vector<std::string> LoopbackHosts(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("127.0.0." + std::to_string(i));
  return out;
}

RedisServer::RedisServer(RedisServerOptions opt) : opt_(std::move(opt)) {
  // A given port is taken without a probe; the cluster and the group rely on this to put their
  // servers on one port they have already checked.
  port_ = opt_.port ? opt_.port : FreePortOn({opt_.host}, opt_.cluster);
  if (opt_.tls && opt_.certDir.empty()) {
    problem_ = MakeCertificate(dir_.Path());
    if (!problem_.empty()) return;
  }
  Start();
}

RedisServer::~RedisServer() { Stop(); }

// The -nodes option leaves the key without a passphrase, so the server can load it unattended.
std::string MakeCertificate(const std::string& dir) {
  auto r = Run({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"});
  return r.status == 0 ? std::string() : "openssl req failed: " + r.err;
}

std::string RedisServer::cert(const char* file) const {
  return (opt_.certDir.empty() ? dir_.Path() : opt_.certDir) + "/" + file;
}

bool RedisServer::Start() {
  // A held child counts as started without a check that it still runs, so a restart needs Stop
  // first.
  if (child_) return true;
  // With daemonize off the server stays our direct child, which Signal and Wait depend on.
  std::vector<std::string> argv = {kServer,  "--bind",       opt_.host, "--save", "",
                                   "--appendonly", "no", "--dir", dir_.Path(), "--logfile", dir_ / "redis.log",
                                   "--daemonize", "no", "--protected-mode", "no"};
  const std::string port = std::to_string(port_);
  if (opt_.tls) {
    // Port 0 turns the plain listener off. The certificate is self-signed, so it also serves as
    // its own CA file.
    argv.insert(argv.end(), {"--port", "0", "--tls-port", port, "--tls-cert-file", cert("cert.pem"),
                             "--tls-key-file", cert("key.pem"), "--tls-ca-cert-file", cert("cert.pem"),
                             "--tls-auth-clients", "no"});
  } else {
    argv.insert(argv.end(), {"--port", port});
  }
  if (opt_.cluster) {
    // nodes.conf is in dir_, which outlives Stop, so a restarted node finds its identity and slots
    // again.
    argv.insert(argv.end(), {"--cluster-enabled", "yes", "--cluster-config-file", dir_ / "nodes.conf",
                             "--cluster-node-timeout", "3000", "--cluster-announce-ip", opt_.host});
    if (opt_.tls) argv.insert(argv.end(), {"--tls-cluster", "yes"});
  }
  argv.insert(argv.end(), opt_.extraArgs.begin(), opt_.extraArgs.end());

  // Each start appends to the same log; readiness is a new "Ready" line.
  const std::string log = dir_ / "redis.log";
  auto readyCount = [&] {
    std::string text = slurp(log);
    size_t n = 0;
    for (size_t at = text.find("Ready to accept connections"); at != std::string::npos;
         at = text.find("Ready to accept connections", at + 1))
      ++n;
    return n;
  };
  // Count before spawning: after one earlier start the log holds one such line, and the new server
  // is ready at two. Counting later could include the new line and wait in vain.
  const size_t before = readyCount();
  child_ = std::make_unique<Child>(argv);
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    if (readyCount() > before) return true;
    if (child_->Wait(0ms) >= 0) break;  // it ended: the log says why
    std::this_thread::sleep_for(20ms);
  }
  // The log is copied into the message, then dropping the child makes Ok() false.
  problem_ = "redis-server did not become ready on port " + port + ": " + slurp(log);
  child_.reset();
  return false;
}

void RedisServer::Stop() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  // A negative result means the server outlived the five seconds given to SIGTERM.
  if (child_->Wait(5000ms) < 0) child_->Signal(SIGKILL);
  child_.reset();
  // The port must be free again before a restart binds it.
  for (int i = 0; i < 100 && !portFree(opt_.host, port_); ++i) std::this_thread::sleep_for(20ms);
}

RunResult RedisServer::Cli(const std::vector<std::string>& args, const std::string& auth) const {
  std::vector<std::string> argv = {kCli, "-h", opt_.host, "-p", std::to_string(port_)};
  // The certificate is self-signed, so redis-cli is told not to verify it.
  if (opt_.tls) argv.insert(argv.end(), {"--tls", "--insecure"});
  // Options must precede args, because redis-cli takes everything from the first non-option word
  // on as the command.
  if (!auth.empty()) argv.insert(argv.end(), {"--no-auth-warning", "-a", auth});
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions ro;
  ro.timeout = 20000ms;
  return Run(argv, ro);
}

// Needs at least three masters, since redis-cli refuses to create a smaller cluster. certs_ is
// declared before nodes_, so the shared certificate directory is removed after the servers are
// gone.
RedisCluster::RedisCluster(int masters, bool tls) {
  const auto hosts = LoopbackHosts(masters);
  const int port = FreePortOn(hosts, true);
  if (tls) {
    problem_ = MakeCertificate(certs_.Path());
    if (!problem_.empty()) return;
  }
  for (int i = 0; i < masters; ++i) {
    RedisServerOptions o;
    o.cluster = true;
    o.tls = tls;
    o.certDir = tls ? certs_.Path() : "";
    o.host = hosts[static_cast<size_t>(i)];
    o.port = port;
    auto s = std::make_unique<RedisServer>(o);
    if (!s->Ok()) {
      problem_ = s->Problem();
      return;
    }
    nodes_.push_back(std::move(s));
  }
  std::vector<std::string> create = {"--cluster", "create"};
  for (const auto& a : Addrs()) create.push_back(a);
  create.push_back("--cluster-yes");
  // One node is enough to run this; redis-cli contacts the others through the addresses in the
  // list.
  auto r = nodes_[0]->Cli(create);
  if (r.status != 0) {
    problem_ = "redis-cli --cluster create failed: " + r.out + r.err;
    return;
  }
  // Every node must agree that the cluster is whole before tests route keys.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    bool all = true;
    for (auto& n : nodes_) {
      auto info = n->Cli({"CLUSTER", "INFO"});
      // With three masters, each node must report both cluster_state:ok and cluster_known_nodes:3.
      // One miss ends the round, and the next starts again from the first node after 100 ms.
      if (info.out.find("cluster_state:ok") == std::string::npos ||
          info.out.find("cluster_known_nodes:" + std::to_string(masters)) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) {
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  problem_ = "cluster did not reach cluster_state:ok";
}

RedisGroup::RedisGroup(int n) {
  const auto hosts = LoopbackHosts(n);
  // Independent servers have no cluster bus, so the port 10000 higher is not checked.
  port_ = FreePortOn(hosts, false);
  for (const auto& h : hosts) {
    RedisServerOptions o;
    o.host = h;
    o.port = port_;
    servers_.push_back(std::make_unique<RedisServer>(o));
    // The server is stored before this check, so after a failure Size() includes the one that did
    // not start.
    if (!servers_.back()->Ok()) {
      problem_ = servers_.back()->Problem();
      return;
    }
  }
  ok_ = true;
}

std::vector<std::string> RedisGroup::Hosts() const {
  std::vector<std::string> out;
  for (const auto& s : servers_) out.push_back(s->Host());
  return out;
}

// The order follows nodes_, so entry i belongs to Node(i).
std::vector<std::string> RedisCluster::Hosts() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->Host());
  return out;
}

std::vector<std::string> RedisCluster::Addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->Addr());
  return out;
}

}  // namespace ordanix::testing
