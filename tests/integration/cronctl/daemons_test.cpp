// Real ordanix processes, each in an installation tree of its own, sharing one
// console database (PostgreSQL) and one lock back end in distributed mode. Each
// names itself to the console stand-in through CONSOLE_DAEMON.
//
// The console stand-in's runs end at once, well inside the 0-799 ms spread of
// the hosts' attempts: the lock is what keeps the other hosts off the slot.
// - "redis" lock, two and three daemons: every (tenant, ten-second slot) of
//   "index" and of the framework's scheduler runs exactly once, and no two runs
//   of one key overlap.
// - "redlock" over three servers, one stopped half-way: the same, and no lock
//   failure at error level while a quorum is up.
// - Both: the state job of the console's one planned resource runs on one host
//   per period (starts at least the lock's life apart), the others skip it with
//   the info entry only.
//
// ORDANIX_RELIABILITY_SECONDS (default 30) sets the observed window, for the
// long run of bench/cronctl/reliability.sh; each case prints its counts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "integration/cronctl/cron_env.h"
#include "integration/models/console_db.h"
#include "support/json_lines.h"
#include "support/process.h"
#include "support/redis_server.h"

extern char** environ;

namespace ordanix::cronctl {
namespace {

using namespace std::chrono_literals;
using itest::ConsoleTree;
using itest::RunTally;
using itest::TallyRuns;
using models::itest::Backend;
using models::itest::ConsoleDb;
using nlohmann::json;

const std::vector<std::string> kTenants = {"cc-0001", "cc-0002"};  // the sample rows' cc_uuids
const std::string kResource = "node-1111";  // the main tenant's resource with a plan (counts as online)

std::string toml(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string tomlList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + toml(items[i]);
  return out + "]";
}

int windowSeconds() {
  const char* s = std::getenv("ORDANIX_RELIABILITY_SECONDS");
  const int v = s ? std::atoi(s) : 0;
  return v >= 20 ? v / 10 * 10 : 30;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleepUntil(double t) {
  while (now() < t) std::this_thread::sleep_for(100ms);
}

// Processes of group `pgid` that still exist and are not zombies.
int liveInGroup(pid_t pgid) {
  int live = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    // pid (comm) state ppid pgrp ...: comm may hold blanks, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') ++live;
  }
  return live;
}

// One daemon: bin/ordanix and lib/ copied from the build, etc/vokt.toml, logs/,
// archivedir/. It runs in a process group of its own, so that its stop reaches
// any php child it leaves behind.
class Daemon {
 public:
  Daemon(std::string name, const std::string& settings, const std::map<std::string, std::string>& env)
      : name_(std::move(name)), root_(dir_.Path()) {
    namespace fs = std::filesystem;
    for (const char* d : {"bin", "lib", "etc", "logs", "archivedir", "work"}) fs::create_directories(root_ + "/" + d);
    fs::copy_file(testing::BuiltProgram("ordanix"), root_ + "/bin/ordanix");
    fs::copy_file(ORDANIX_DAEMON_BODY, root_ + "/lib/" + fs::path(ORDANIX_DAEMON_BODY).filename().string());
    testing::WriteFile(root_ + "/etc/vokt.toml",
                       settings + "\n[log]\nlevel = 1\npath = " + toml(root_ + "/logs") +
                           "\narchive_dir = " + toml(root_ + "/archivedir") + "\n\n[service]\nip = \"127.0.0.1\"\nport = " +
                           std::to_string(testing::FreePort()) + "\n\n[perfprof]\nenabled = false\n");
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      // Not under the service manager; the console's switches are set below.
      if (key == "INVOCATION_ID" || key == "CONSOLE_DAEMON" || env.count(key)) continue;
      env_.push_back(entry);
    }
    for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
    env_.push_back("CONSOLE_DAEMON=" + name_);
  }

  ~Daemon() { (void)Stop(); }

  bool Start() {
    const std::string exe = root_ + "/bin/ordanix", conf = root_ + "/etc/vokt.toml", out = root_ + "/daemon.out",
                      cwd = root_ + "/work";
    std::vector<const char*> argv = {exe.c_str(), "-c", conf.c_str(), nullptr};
    std::vector<const char*> envp;
    for (const auto& e : env_) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || ::chdir(cwd.c_str()) != 0) _exit(127);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(o, 2);
      ::execve(exe.c_str(), const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
      _exit(127);
    }
    ::setpgid(pid_, pid_);  // also here: the group must exist before any signal to it
    return true;
  }

  // SIGTERM to the group, SIGKILL after 15 s; then whatever is left of the group
  // is killed. The daemon's exit status, 128 + signal when killed, -1 when not started.
  int Stop() {
    if (pid_ <= 0) return status_;
    ::kill(-pid_, SIGTERM);
    int raw = 0;
    pid_t got = 0;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while ((got = ::waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    if (got == 0) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    ::kill(-pid_, SIGKILL);  // php children the daemon did not end
    for (int i = 0; i < 100 && liveInGroup(pid_) > 0; ++i) std::this_thread::sleep_for(50ms);
    left_ = liveInGroup(pid_);
    pid_ = -1;
    return status_;
  }

  std::vector<json> Log() const { return testsupport::JsonLines(testing::ReadFile(root_ + "/logs/ordanix.log")); }

  // Entries with `msg` logged in [from, to).
  std::vector<json> Logged(const std::string& msg, double from = 0, double to = INFINITY) const {
    std::vector<json> out;
    for (auto& e : Log()) {
      if (e.value("msg", "") != msg) continue;
      const double t = itest::LogTime(e.value("time", ""));
      if (t >= from && t < to) out.push_back(std::move(e));
    }
    return out;
  }

  bool WaitLogged(const std::string& msg, size_t count, std::chrono::seconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Logged(msg).size() < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  const std::string& Name() const { return name_; }
  std::string Output() const { return testing::ReadFile(root_ + "/daemon.out"); }
  int LeftBehind() const { return left_; }

 private:
  std::string name_;
  testing::TempDir dir_;
  std::string root_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  int status_ = -1;
  int left_ = 0;
};

// The [cron], [db], [redis] and [servers] sections every daemon of a group shares.
std::string sharedSettings(const config::Config& db, const ConsoleTree& console, const std::string& lock,
                           const std::string& redisHost, int redisPort, const std::vector<std::string>& hosts) {
  return "[cron]\nenabled = true\nphp_path = " + toml(console.PhpDir()) + "\nendpoint_dir = " +
         toml(console.EndpointDir()) + "\ncron_mode = \"distributed\"\ndistributed_lock = " + toml(lock) +
         // Short pauses between tenant starts: the tasks are up within a second.
         "\ncron_index_interval = 300\n\n"
         "[db]\ndriver = " + toml(db.DB.Driver) + "\nhost = " + toml(db.DB.Host) +
         "\nport = " + std::to_string(db.DB.Port) + "\nplain = true\nssl = false\nuser = " + toml(db.DB.User) +
         "\npassword = " + toml(db.DB.Password) + "\ndb_name = \"console\"\nschema = " + toml(db.DB.Schema) +
         "\n\n[redis]\nhost = " + toml(redisHost) + "\nport = " + std::to_string(redisPort) +
         "\nuser = \"\"\npassword = \"\"\nping_timeout = 1\nread_write_timeout = 1\n\n"
         "[servers]\nhosts = " + tomlList(hosts) + "\n";
}

// What one group of daemons did in the window [t0, t0 + slots * 10 s).
struct Counts {
  int slots = 0, runs = 0, overlaps = 0, misses = 0, extra = 0;
};

Counts count(const RunTally& index, const RunTally& artisan, double t0, int slots) {
  Counts c;
  c.overlaps = index.overlaps + artisan.overlaps;
  for (const auto& key : kTenants) {
    for (int i = 0; i < slots; ++i) {
      const int n = index.RunsIn(key, static_cast<int64_t>(t0 / 10) + i);
      ++c.slots;
      c.runs += n;
      if (n == 0) ++c.misses;
      if (n > 1) c.extra += n - 1;
    }
  }
  return c;
}

void print(const std::string& label, const Counts& c) {
  std::cout << "[reliability] " << label << ": slots=" << c.slots << " runs=" << c.runs << " overlaps=" << c.overlaps
            << " misses=" << c.misses << " extra=" << c.extra << std::endl;
}

// The update-state commands of the resource, by start: each starts at least the
// lock's life after the one before (8 s, less 1 s for the start of php), on
// whichever host, and they keep coming.
void expectStateJobsOnOneHostPerPeriod(const std::vector<json>& records, double t0, double t1) {
  std::vector<std::pair<double, std::string>> starts;
  for (const auto& r : records) {
    const auto& argv = r["argv"];
    if (argv.size() < 3 || argv[1] != "update_state" || argv[2] != kResource) continue;
    const double start = r["start"].get<double>();
    if (start >= t0 && start < t1) starts.emplace_back(start, r["daemon"].get<std::string>());
  }
  std::sort(starts.begin(), starts.end());
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i].first - starts[i - 1].first, 7.0)
        << starts[i - 1].second << " at " << std::fixed << starts[i - 1].first << ", " << starts[i].second << " at "
        << starts[i].first;
  }
  // A 9 s period; a lock never released may make every host skip one now and
  // then, and a sanitized build starts php late: one run in 20 s at the least.
  EXPECT_GE(starts.size(), static_cast<size_t>((t1 - t0) / 20.0)) << "state runs in the window";
  std::cout << "[reliability] state jobs of " << kResource << ": " << starts.size() << " in " << (t1 - t0) << " s"
            << std::endl;
}

// Losing hosts log the info entry only.
template <class Daemons>
void expectStateLockLosersAtInfo(const Daemons& hosts) {
  size_t skipped = 0;
  for (const auto& d : hosts) {
    EXPECT_TRUE(d->Logged("update state, acquiring lock failed").empty()) << d->Name();
    skipped += d->Logged("update state, acquiring lock failed, Others hold the lock, skip").size();
  }
  EXPECT_GT(skipped, 0u);
}

class DaemonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORDANIX_REQUIRE_PHP();
    ORDANIX_REQUIRE_REDIS();
    if (auto why = models::itest::Missing(Backend::Postgres)) {
      if (std::getenv("CI")) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    auto db = ConsoleDb::Start(Backend::Postgres);
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
  }

  // Starts `n` daemons on `settings` and waits until each has started its
  // tenants' tasks.
  std::vector<std::unique_ptr<Daemon>> startDaemons(const std::string& prefix, int n, const std::string& settings,
                                                   const ConsoleTree& console) {
    std::vector<std::unique_ptr<Daemon>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::make_unique<Daemon>(prefix + "-" + std::string(1, static_cast<char>('a' + i)), settings,
                                             std::map<std::string, std::string>{
                                                 {"CONSOLE_RECORD", console.RecordFile()},
                                             }));
      EXPECT_TRUE(out.back()->Start());
    }
    for (auto& d : out) {
      EXPECT_TRUE(d->WaitLogged("New CronTask", kTenants.size(), 30s)) << d->Name() << ":\n" << d->Output();
    }
    return out;
  }

  // Stops the daemons: each exits 0 on SIGTERM and leaves no process behind.
  static void stopDaemons(std::vector<std::unique_ptr<Daemon>>& daemons) {
    for (auto& d : daemons) {
      EXPECT_EQ(d->Stop(), 0) << d->Name() << ":\n" << d->Output();
      EXPECT_EQ(d->LeftBehind(), 0) << d->Name();
      // A sanitized build reports on standard error and may still exit 0 (the daemon ends with _Exit).
      const std::string out = d->Output();
      EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << d->Name() << ":\n" << out;
      EXPECT_EQ(out.find("runtime error:"), std::string::npos) << d->Name() << ":\n" << out;
      EXPECT_TRUE(d->Logged("[cronIndex] php cron command failed").empty()) << d->Name();
      for (const auto& e : d->Log()) EXPECT_NE(e.value("level", ""), "fatal") << d->Name() << ": " << e.dump();
    }
  }

  std::unique_ptr<ConsoleDb> db_;
};

// The first whole slot that starts at least a second from now.
double nextSlot() { return std::ceil((now() + 1.0) / 10.0) * 10.0; }

TEST_F(DaemonsTest, RedisLockRunsEverySlotOnceOnTwoAndThreeDaemons) {
  // Both groups at once, each with its own Redis and console records.
  struct Group {
    explicit Group(int n) : daemons(n) {}
    int daemons;
    std::unique_ptr<testing::RedisServer> redis = std::make_unique<testing::RedisServer>();
    std::unique_ptr<ConsoleTree> console = std::make_unique<ConsoleTree>();
    std::vector<std::unique_ptr<Daemon>> hosts;
  };
  std::vector<Group> groups;
  groups.emplace_back(2);
  groups.emplace_back(3);
  for (auto& g : groups) {
    ASSERT_TRUE(g.redis->Ok()) << g.redis->Problem();
    g.hosts = startDaemons("redis" + std::to_string(g.daemons), g.daemons,
                           sharedSettings(db_->Settings(), *g.console, "redis", g.redis->Host(), g.redis->Port(), {}),
                           *g.console);
  }
  const int slots = windowSeconds() / 10;
  const double t0 = nextSlot(), t1 = t0 + slots * 10.0;
  sleepUntil(t1 + 5.0);  // the last slot's runs have ended
  for (auto& g : groups) stopDaemons(g.hosts);

  for (auto& g : groups) {
    SCOPED_TRACE(std::to_string(g.daemons) + " daemons");
    const auto recs = g.console->Records();
    const auto index = TallyRuns(recs), artisan = TallyRuns(recs, "artisan");
    const Counts c = count(index, artisan, t0, slots);
    print("redis, " + std::to_string(g.daemons) + " daemons", c);
    EXPECT_EQ(c.overlaps, 0);
    EXPECT_EQ(c.slots, static_cast<int>(kTenants.size()) * slots);
    EXPECT_EQ(c.misses, 0);
    EXPECT_EQ(c.extra, 0);
    for (const auto& key : kTenants) {
      for (int i = 0; i < slots; ++i) EXPECT_EQ(index.RunsIn(key, static_cast<int64_t>(t0 / 10) + i), 1) << key;
    }
    // The framework's scheduler (seconds 0 and 30, keyed by the tenant ID) likewise.
    for (int64_t s = static_cast<int64_t>(t0 / 10); s < static_cast<int64_t>(t1 / 10); ++s) {
      if (s % 3 == 0) {
        for (const char* id : {"1", "2"}) EXPECT_EQ(artisan.RunsIn(id, s), 1) << "tenant " << id << " slot " << s;
      }
    }
    // Every daemon competed for every slot: it logged each index run, and all
    // but the winner of a slot were turned away by the lock.
    std::set<std::string> keys(kTenants.begin(), kTenants.end());
    int turnedAway = 0;
    for (auto& d : g.hosts) {
      EXPECT_EQ(d->Logged("[cronIndex] run cron index", t0, t1).size(), kTenants.size() * slots) << d->Name();
      for (const auto& e : d->Logged("php cron Command, acquiring lock failed, Others hold the lock, skip", t0, t1)) {
        if (keys.count(e.value("lockKey", ""))) ++turnedAway;
      }
      EXPECT_TRUE(d->Logged("php cron Command, acquiring lock failed").empty()) << d->Name();
      EXPECT_TRUE(d->Logged("php cron Command, release lock failed").empty()) << d->Name();
    }
    EXPECT_EQ(turnedAway, (g.daemons - 1) * c.slots);
    for (const auto& d : index.daemons) EXPECT_EQ(d.rfind("redis" + std::to_string(g.daemons) + "-", 0), 0u) << d;
    expectStateJobsOnOneHostPerPeriod(recs, t0, t1);
    expectStateLockLosersAtInfo(g.hosts);
  }
}

TEST_F(DaemonsTest, RedlockExcludesRunsAndKeepsRunningWhenOneOfThreeServersStops) {
  testing::RedisGroup servers(3);
  ASSERT_TRUE(servers.Ok()) << servers.Problem();
  ConsoleTree console;
  auto hosts = startDaemons("redlock", 3,
                            sharedSettings(db_->Settings(), console, "redlock", "127.0.0.1", servers.Port(),
                                           servers.Hosts()),
                            console);
  const int slots = windowSeconds() / 10;
  const double t0 = nextSlot(), t1 = t0 + slots * 10.0;
  // Between two slots' runs, half-way through the window.
  sleepUntil(t0 + (slots / 2) * 10.0 + 5.0);
  servers.Server(2).Stop();
  sleepUntil(t1 + 5.0);  // the last slot's runs have ended
  stopDaemons(hosts);

  const auto recs = console.Records();
  const auto index = TallyRuns(recs), artisan = TallyRuns(recs, "artisan");
  const Counts c = count(index, artisan, t0, slots);
  print("redlock, 3 daemons, 3 servers, one stopped half-way", c);
  EXPECT_EQ(c.overlaps, 0);
  EXPECT_EQ(c.slots, static_cast<int>(kTenants.size()) * slots);
  EXPECT_EQ(c.misses, 0);
  EXPECT_EQ(c.extra, 0);
  // The artisan job's keys are excluded as well, and ran once in each of their slots.
  for (int64_t s = static_cast<int64_t>(t0 / 10); s < static_cast<int64_t>(t1 / 10); ++s) {
    if (s % 3 == 0) {
      for (const char* id : {"1", "2"}) EXPECT_EQ(artisan.RunsIn(id, s), 1) << "tenant " << id << " slot " << s;
    }
  }
  // Two of three servers stay up: losers are told at once, nothing fails.
  std::set<std::string> keys(kTenants.begin(), kTenants.end());
  int turnedAway = 0;
  for (auto& d : hosts) {
    for (const auto& e : d->Logged("php cron Command, acquiring lock failed, Others hold the lock, skip", t0, t1)) {
      if (keys.count(e.value("lockKey", ""))) ++turnedAway;
    }
    EXPECT_TRUE(d->Logged("php cron Command, acquiring lock failed").empty()) << d->Name();
    EXPECT_TRUE(d->Logged("php cron Command, release lock failed").empty()) << d->Name();
  }
  EXPECT_EQ(turnedAway, 2 * c.slots);
  expectStateJobsOnOneHostPerPeriod(recs, t0, t1);
  expectStateLockLosersAtInfo(hosts);
}

}  // namespace
}  // namespace ordanix::cronctl
