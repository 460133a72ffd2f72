// The daemon under hostile peers that answer 60 MiB replies of many small parts,
// held in a memory cgroup of 1 GiB made here: ten node-check ports and a
// Kubernetes list asked six times at once through its REST API, while its own
// state jobs ping thirteen nodes of the console database (PostgreSQL) for at
// least two state periods. Nothing may be killed, the API answers every
// request, and the daemon's resident memory falls below 100 MB afterwards.
//
// cgroup v2 (the memory controller at /sys/fs/cgroup or /sys/fs/cgroup/unified),
// or v1's memory hierarchy where v2 has no memory controller; without either the
// test is skipped, or fails in CI.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "integration/models/console_db.h"
#include "integration/shell/install_tree.h"
#include "support/gzip.h"
#include "support/http_client.h"
#include "support/json_lines.h"
#include "support/process.h"
#include "support/python_peer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORDANIX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORDANIX_UNDER_SANITIZER 1
#endif
#endif

namespace ordanix::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

#ifdef ORDANIX_UNDER_SANITIZER
// Shadow memory (and under ASan the quarantine of freed blocks) is resident too, and an
// unoptimised build takes minutes over 60 MiB answers: smaller replies, the
// same ways through the code.
constexpr bool kSanitized = true;
constexpr long long kLimit = 3ll << 30;
constexpr size_t kReplyBytes = 16u << 20;
#else
constexpr bool kSanitized = false;
constexpr long long kLimit = 1ll << 30;
constexpr size_t kReplyBytes = 60u << 20;
#endif
constexpr long long kRssAfter = 100ll << 20;
constexpr int kNodeCheckPorts = 10, kStateNodes = 13, kK8sAtOnce = 6, kStatePeriods = 2;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool put(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A memory cgroup of its own, removed when it goes (its processes must be gone).
class MemoryCgroup {
 public:
  // nullopt with `why` set when no memory controller can be used.
  static std::optional<MemoryCgroup> Make(long long limit, std::string& why) {
    const std::string name = "ordanix-mem-" + std::to_string(::getpid());
    for (const std::string base : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      if (slurp(base + "/cgroup.controllers").find("memory") == std::string::npos) continue;
      if (slurp(base + "/cgroup.subtree_control").find("memory") == std::string::npos)
        (void)put(base + "/cgroup.subtree_control", "+memory");
      MemoryCgroup g(base + "/" + name, true);
      if (::mkdir(g.dir_.c_str(), 0755) != 0) continue;
      if (put(g.dir_ + "/memory.max", std::to_string(limit))) {
        (void)put(g.dir_ + "/memory.swap.max", "0");
        return g;
      }
      ::rmdir(g.dir_.c_str());
    }
    const std::string v1 = "/sys/fs/cgroup/memory";
    if (std::filesystem::exists(v1 + "/memory.limit_in_bytes")) {
      MemoryCgroup g(v1 + "/" + name, false);
      if (::mkdir(g.dir_.c_str(), 0755) == 0) {
        if (put(g.dir_ + "/memory.limit_in_bytes", std::to_string(limit))) {
          (void)put(g.dir_ + "/memory.memsw.limit_in_bytes", std::to_string(limit));
          return g;
        }
        ::rmdir(g.dir_.c_str());
      }
    }
    why = "no cgroup memory controller to use (cgroup v2 at /sys/fs/cgroup, or v1) for a 1 GiB bound";
    return std::nullopt;
  }
  MemoryCgroup(MemoryCgroup&& o) noexcept : dir_(std::exchange(o.dir_, "")), v2_(o.v2_) {}
  ~MemoryCgroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  bool Add(pid_t pid) const { return put(dir_ + "/cgroup.procs", std::to_string(pid)); }
  // Processes of the group killed by the kernel for want of memory.
  long long OomKills() const {
    std::smatch m;
    const std::string text = slurp(dir_ + (v2_ ? "/memory.events" : "/memory.oom_control"));
    static const std::regex kill(R"((^|\n)oom_kill (\d+))");
    return std::regex_search(text, m, kill) ? std::stoll(m[2]) : 0;
  }
  // The group's highest use so far; -1 when the kernel does not tell.
  long long Peak() const {
    const std::string text = slurp(dir_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes"));
    return text.empty() ? -1 : std::stoll(text);
  }
  const std::string& Dir() const { return dir_; }

 private:
  MemoryCgroup(std::string dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}
  std::string dir_;
  bool v2_;
};

long long residentBytes(pid_t pid) {
  std::smatch m;
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  static const std::regex rss(R"(VmRSS:\s+(\d+) kB)");
  return std::regex_search(status, m, rss) ? std::stoll(m[1]) * 1024 : -1;
}

bool alive(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += i + 1 < in.size() ? t[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

std::string queryEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out += c;
  }
  return out;
}

// The envelope of an answer, gunzipped when it came so.
Json envelope(const Result<HttpReply>& r) {
  if (!r || r->status != 200) return Json();
  const std::string body = r->Header("content-encoding") == "gzip" ? Gunzip(r->body).value_or("") : r->body;
  return Json::parse(body, nullptr, false);
}

std::string toml(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Requests the peer took per port, from its "METHOD PORT" lines.
std::map<int, int> requestsPerPort(const testsupport::PythonPeer& peer, const std::string& method) {
  std::map<int, int> out;
  std::istringstream in(peer.ReadFile("requests.log"));
  std::string m;
  int port = 0;
  while (in >> m >> port) {
    if (m == method) ++out[port];
  }
  return out;
}

// The fewest requests any of `count` ports from `first` took in `now` beyond
// those in `then`.
int fewestSince(const std::map<int, int>& then, const std::map<int, int>& now, int first, int count) {
  auto at = [](const std::map<int, int>& m, int p) {
    auto it = m.find(p);
    return it == m.end() ? 0 : it->second;
  };
  int least = INT_MAX;
  for (int p = first; p < first + count; ++p) least = std::min(least, at(now, p) - at(then, p));
  return least;
}

TEST(MemoryBound, LargeRepliesOfManyPartsLeaveTheDaemonUpAndGiveTheMemoryBack) {
#if defined(__SANITIZE_THREAD__)
  // Its shadow of every byte read makes the bound meaningless, and the daemon
  // takes minutes over these answers; the AddressSanitizer run covers the paths.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  std::string why;
  if (auto missing = models::itest::Missing(models::itest::Backend::Postgres)) {
    if (testsupport::InCI()) FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  auto cgroup = MemoryCgroup::Make(kLimit, why);
  if (!cgroup) {
    if (testsupport::InCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  testsupport::PythonPeer peer(testsupport::SourcePath("tests/fixtures/rpc_peers/large_reply_peer.py"),
                               {"--ports", std::to_string(kNodeCheckPorts + kStateNodes), "--xml-bytes",
                                std::to_string(kReplyBytes), "--k8s-bytes", std::to_string(kReplyBytes)});
  ASSERT_TRUE(peer.Start(why, 60s)) << why;
  const int first = peer.Port(), firstNode = first + kNodeCheckPorts;

  // The console database: one tenant whose resources are thirteen nodes on the
  // peer's last ports, each with its row in nodes for the state to land in.
  auto db = models::itest::ConsoleDb::Start(models::itest::Backend::Postgres);
  ASSERT_TRUE(db) << db.error();
  std::string seed = "SET search_path TO app; DELETE FROM tenant; DELETE FROM res_obj; DELETE FROM nodes;"
                     "INSERT INTO tenant VALUES (1, '__default__', 'cc-mem');";
  for (int i = 0; i < kStateNodes; ++i) {
    const std::string id = "'hostile-" + std::to_string(i) + "'";
    seed += "INSERT INTO res_obj (obj_uuid, obj_name, obj_type, obj_subtype, config_addr, config_port, proxy_switch, "
            "is_ssl) VALUES (" + id + ", " + id + ", 0, 0, '127.0.0.1', " + std::to_string(firstNode + i) +
            ", 0, 0); INSERT INTO nodes VALUES (" + id + ", " + id + ", NULL);";
  }
  auto seeded = (*db)->pg()->Psql(seed, (*db)->DbName());
  ASSERT_EQ(seeded.exitCode, 0) << seeded.output;

  // Its cron entries find an index.php and a php that does nothing.
  InstallTree tree;
  const std::string endpoint = tree.Root() + "/console/cron", phpDir = tree.Root() + "/php";
  std::filesystem::create_directories(endpoint);
  std::filesystem::create_directories(phpDir);
  WriteFile(endpoint + "/index.php", "<?php\n");
  WriteFile(phpDir + "/php", "#!/bin/sh\nexit 0\n", 0755);
  const auto dbs = (*db)->Settings().DB;
  const int api = FreePort();
  // Plans every second at one pause of 10 ms each, the first pass 15 s after
  // the start; redis on a port nobody listens on (standalone needs no lock).
  WriteFile(tree.Root() + "/etc/vokt.toml",
            "[cron]\nenabled = true\nstate_task_interval = 1\nmax_start_up_time = 10\nphp_path = " + toml(phpDir) +
                "\nendpoint_dir = " + toml(endpoint) + "\ncron_mode = \"standalone\"\n\n"
                "[db]\ndriver = " + toml(dbs.Driver) + "\nhost = " + toml(dbs.Host) + "\nport = " +
                std::to_string(dbs.Port) + "\nplain = true\nssl = false\nuser = " + toml(dbs.User) +
                "\npassword = " + toml(dbs.Password) + "\ndb_name = \"console\"\nschema = " + toml(dbs.Schema) +
                "\n\n[redis]\nhost = \"127.0.0.1\"\nport = " + std::to_string(FreePort()) +
                "\nping_timeout = 1\nread_write_timeout = 1\n\n[push]\nenabled = false\n\n"
                "[service]\nip = \"127.0.0.1\"\nport = " + std::to_string(api) + "\n");
  Child daemon({tree.Exe()}, tree.Options());
  ASSERT_TRUE(cgroup->Add(daemon.Pid())) << cgroup->Dir();
  ASSERT_TRUE(daemon.WaitFor("ordanix running on ", 20s, true)) << daemon.Err();
  bool up = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !up && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    auto r = HttpGet(api, "/v2/uptime");
    up = r && r->status == 200;
  }
  ASSERT_TRUE(up) << daemon.Err();
  const long long before = residentBytes(daemon.Pid());

  // The REST load goes in once the state jobs have begun pinging the nodes.
  std::map<int, int> atLoad;
  for (auto until = std::chrono::steady_clock::now() + 40s;
       atLoad.lower_bound(firstNode) == atLoad.end() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    atLoad = requestsPerPort(peer, "POST");
    ASSERT_TRUE(alive(daemon.Pid())) << daemon.Err();
  }
  ASSERT_NE(atLoad.lower_bound(firstNode), atLoad.end())
      << "no state job pinged a node\n" << ReadFile(tree.LogFile()).substr(0, 4000);

  auto nodeCheck = std::async(std::launch::async, [&] {
    return Http(api, HttpCall("GET", "/v2/nodeHello?ip=127.0.0.1&port_start=" + std::to_string(first) +
                                         "&port_end=" + std::to_string(first + kNodeCheckPorts - 1) + "&is_ssl=0")
                         .Timeout(120s));
  });
  const std::string kubeconfig =
      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: http://127.0.0.1:" +
      std::to_string(first) +
      "\ncontexts:\n- name: x\n  context:\n    cluster: c\n    user: u\ncurrent-context: x\nusers:\n- name: u\n"
      "  user:\n    token: t\n";
  const std::string k8sTarget = "/v2/k8s/gvr/pods/v1?name=any&cls_config=" + queryEscape(base64(kubeconfig));
  std::vector<std::future<Result<HttpReply>>> lists;
  for (int i = 0; i < kK8sAtOnce; ++i) {
    lists.push_back(std::async(std::launch::async, [&] { return Http(api, HttpCall("GET", k8sTarget).Timeout(120s)); }));
  }

  // Answered with code 0 and the whole list, or refused for want of room.
  // As the peer builds it: a head, then items of 26 bytes.
  const size_t items = (kReplyBytes - std::string_view(R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[)").size()) /
                       std::string_view(R"({"metadata":{"name":"p"}},)").size();
  int listed = 0;
  for (auto& f : lists) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Text();
    Json j = envelope(r);
    ASSERT_TRUE(j.is_object()) << r->status;
    if (j.value("code", int64_t(-1)) == 0) {
      ++listed;
      EXPECT_EQ(j["data"]["items"].size(), items);
      EXPECT_EQ(j["data"]["kind"], "PodList");
    } else {
      EXPECT_NE(j.value("error", std::string()).find("no room for one more large answer"), std::string::npos)
          << j.dump().substr(0, 300);
    }
  }
  EXPECT_GE(listed, 2) << "two large answers are built at once";
  std::printf("Kubernetes lists answered whole: %d of %d\n", listed, kK8sAtOnce);

  auto check = nodeCheck.get();
  ASSERT_TRUE(check) << check.error().Text();
  Json c = envelope(check);
  EXPECT_EQ(c.value("code", int64_t(-1)), 0) << c.dump().substr(0, 300);

  // At least two state periods over every node since the load went in, each
  // call refused at the ping bound; the nodes are marked offline.
  int periods = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       periods < kStatePeriods && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    periods = fewestSince(atLoad, requestsPerPort(peer, "POST"), firstNode, kStateNodes);
  }
  EXPECT_GE(periods, kStatePeriods) << "fewest state pings of a node since the load began";
  std::printf("state pings of each node since the load began: at least %d\n", periods);
  int refused = 0;
  for (const auto& e : testsupport::JsonLines(ReadFile(tree.LogFile()))) {
    if (e.value("msg", "") == "[updateState] Get version error" &&
        e.value("error", "").find("reply larger than 65536 bytes") != std::string::npos) {
      ++refused;
    }
  }
  EXPECT_GE(refused, kStatePeriods * kStateNodes) << "state pings refused at the ping bound";
  auto offline = (*db)->pg()->Psql(
      "SET search_path TO app; COPY (SELECT count(*) FROM nodes WHERE state LIKE '%OFFLINE%') TO STDOUT",
      (*db)->DbName());
  EXPECT_EQ(offline.output, std::to_string(kStateNodes) + "\n") << "nodes marked offline";

  EXPECT_EQ(cgroup->OomKills(), 0);
  ASSERT_TRUE(alive(daemon.Pid())) << daemon.Err();
  EXPECT_TRUE(HttpGet(api, "/v2/uptime")) << "the API still answers";
  long long after = residentBytes(daemon.Pid());
  for (auto until = std::chrono::steady_clock::now() + 20s; after >= kRssAfter && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    after = residentBytes(daemon.Pid());
  }
  std::printf("daemon resident before %lld kB, after %lld kB; group peak %lld kB (bound %lld kB)\n", before >> 10,
              after >> 10, cgroup->Peak() >> 10, kLimit >> 10);
  if (!kSanitized) {
    EXPECT_LT(after, kRssAfter);
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(15s), 0) << daemon.Err();
}

}  // namespace
}  // namespace ordanix::testing
