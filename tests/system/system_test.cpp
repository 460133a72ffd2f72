// ordanix under a real service manager: the package installed with apt-get into a
// booted Debian container, the unit `ordanix install` writes as systemd loads it,
// the service's journal entries, its restart policy, the REST API's unit control
// and the systemd collector against real units, upgrade, uninstall and purge, and
// a stop while the cron controller's children run (a console database on the
// host's loopback, a stub php).
//
// One container serves the whole program; the tests run in the order written and
// each leaves the state the next one starts from. ORDANIX_SKIP_SYSTEM=1 skips it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pg_server.h"
#include "support/process.h"
#include "system/container.h"

namespace ordanix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUnit = "ZQ-ordanix.service";
constexpr const char* kExe = "/usr/quovantix/halvane/bin/ordanix";
constexpr const char* kConf = "/usr/quovantix/halvane/etc/vokt.toml";
constexpr int64_t kServiceOpFailed = 1033330402;
constexpr int64_t kBadRequest = 1033330102;

// The tree's own packages (procps: the host's ps and top, which the daemon runs),
// then those the built package depends on, so that apt-get installs the .deb
// without a download.
const std::vector<std::string> kBasePackages = {"systemd", "systemd-sysv", "dbus", "procps"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string FindDeb(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".deb") return e.path().string();
  return "";
}

// Shared by all tests: the container, the port the daemon listens on, the packages.
struct World {
  std::unique_ptr<TempDir> share;  // seen inside at /mnt/host
  std::unique_ptr<Container> box;
  int port = 0;
  std::string oldVersion, newVersion;
  std::string treeBefore;  // the container's file tree before the package came
  std::string failure;
};
World& W() {
  static World w;
  return w;
}

RunResult Sh(const std::string& script, std::chrono::milliseconds timeout = 60s) { return W().box->Sh(script, timeout); }

std::string MustSh(const std::string& script, std::chrono::milliseconds timeout = 60s) {
  RunResult r = Sh(script, timeout);
  EXPECT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
  return r.out;
}

std::map<std::string, std::string> Show(const std::string& unit, const std::string& props) {
  std::map<std::string, std::string> out;
  for (const auto& line : Lines(MustSh("systemctl show " + unit + " -p " + props))) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

// One HTTP call from the host to the daemon in the container (same network).
struct Reply {
  int status = 0;
  std::string body;
  // An object in any case, so that a failed answer shows in the checks, not as a throw.
  json Json() const {
    json j = json::parse(body, nullptr, false);
    return j.is_object() ? j : json::object();
  }
};
Reply Http(const std::string& method, const std::string& target, const std::string& body = "",
           std::chrono::seconds limit = 20s) {
  std::vector<std::string> argv = {Tool("curl"), "-sS", "--compressed", "-m", std::to_string(limit.count()), "-X", method,
                                   "-o", "-", "-w", "\n%{http_code}"};
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  argv.push_back("http://127.0.0.1:" + std::to_string(W().port) + target);
  RunOptions o;
  o.timeout = limit + 10s;
  RunResult r = Run(argv, o);
  Reply reply;
  auto nl = r.out.rfind('\n');
  if (r.status != 0 || nl == std::string::npos) return reply;
  reply.status = std::atoi(r.out.c_str() + nl + 1);
  reply.body = r.out.substr(0, nl);
  return reply;
}

json Operate(const std::string& unit, const std::string& op, std::chrono::seconds limit = 20s) {
  Reply r = Http("POST", "/v2/service/" + unit, json{{"Operate", op}}.dump(), limit);
  EXPECT_EQ(r.status, 200) << unit << " " << op << ": " << r.body;
  return r.Json();
}

bool ApiAnswers() {
  Reply r = Http("GET", "/v2/uptime", "", 3s);
  return r.status == 200 && r.Json().value("code", -1) == 0;
}

std::string MainPid() { return Show(kUnit, "MainPID")["MainPID"]; }
std::string Active(const std::string& unit) { return Show(unit, "ActiveState")["ActiveState"]; }

// Processes running a program of the package, one pid a line.
std::string DaemonPids() {
  return MustSh("for p in /proc/[0-9]*; do case $(readlink $p/exe) in /usr/quovantix/*) echo ${p#/proc/};; esac; done");
}

// Names and kinds of everything a package could leave, outside the package
// manager's own records, the system's daily backups (/var/backups, made by a
// timer at midnight), logs, caches and run-time state.
std::string FileTree() {
  return MustSh(
      "find / -xdev \\( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp "
      "-o -path /var/log -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /mnt "
      "-o -path /var/lib/systemd -o -path /var/backups \\) -prune -o -printf '%y %p\\n' | LC_ALL=C sort");
}

class SystemEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    World& w = W();
    const char* bin = std::getenv("ORDANIX_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "run through ctest (ORDANIX_BINARY_DIR)";
    const std::string deb = FindDeb(ORDANIX_DEB_DIR);
    ASSERT_FALSE(deb.empty()) << "no package in " << ORDANIX_DEB_DIR << " (the PackageBuild test makes it)";
    w.share = std::make_unique<TempDir>();
    ::chmod(w.share->Path().c_str(), 0755);

    // The previous version: the same package with a lower version number.
    RunOptions slow;
    slow.timeout = 180s;
    const std::string raw = *w.share / "old";
    ASSERT_EQ(Run({Tool("dpkg-deb"), "-R", deb, raw}, slow).status, 0);
    w.newVersion = Run({Tool("dpkg-deb"), "-f", deb, "Version"}).out;
    while (!w.newVersion.empty() && w.newVersion.back() == '\n') w.newVersion.pop_back();
    w.oldVersion = "0.0.1-1";
    std::string control = ReadFile(raw + "/DEBIAN/control");
    control = std::regex_replace(control, std::regex("\nVersion: [^\n]*"), "\nVersion: " + w.oldVersion);
    WriteFile(raw + "/DEBIAN/control", control);
    RunResult built = Run({Tool("dpkg-deb"), "-Zgzip", "--root-owner-group", "-b", raw, *w.share / "ordanix_old.deb"}, slow);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    fs::remove_all(raw);
    fs::copy_file(deb, *w.share / "ordanix_new.deb");

    std::vector<std::string> packages = kBasePackages;
    const std::string depends = Run({Tool("dpkg-deb"), "-f", deb, "Depends"}).out;
    static const std::regex name(R"((?:^|,\s*)([a-z0-9][a-z0-9+.-]+))");
    for (auto it = std::sregex_iterator(depends.begin(), depends.end(), name); it != std::sregex_iterator(); ++it)
      packages.push_back((*it)[1].str());

    std::string why;
    const std::string tree = EnsureRootTree(std::string(bin) + "/system-root", packages, why);
    ASSERT_FALSE(tree.empty()) << why;
    w.box = Container::Boot(tree, w.share->Path(), why);
    ASSERT_TRUE(w.box) << why;
    w.port = FreePort();
  }
  void TearDown() override {
    World& w = W();
    if (w.box) w.box->Stop();
    w.box.reset();
    w.share.reset();
  }
};

class System : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(W().box) << "no container"; }
};

TEST_F(System, UpgradeKeepsTheEditedConffileAndRestartsTheRunningService) {
  W().treeBefore = FileTree();
  MustSh("apt-get install -y -q /mnt/host/ordanix_old.deb < /dev/null", 120s);
  EXPECT_EQ(MustSh("dpkg-query -W -f '${Version}' ordanix"), W().oldVersion);

  // On PATH, where their man sections put them.
  EXPECT_EQ(MustSh("command -v ordanix"), "/usr/sbin/ordanix\n");
  EXPECT_EQ(MustSh("command -v dbknob"), "/usr/bin/dbknob\n");
  EXPECT_EQ(MustSh("ordanix -v").rfind("Ordanix ", 0), 0u);
  MustSh("dbknob --help >/dev/null");

  // The operator's edit: the API on a free port of the shared network; no cron
  // controller, which would look for a console database on the host's loopback.
  MustSh("sed -i -e '/^\\[service\\]/,/^\\[/ s/^port = .*/port = " + std::to_string(W().port) +
         "/' -e '/^\\[cron\\]/,/^\\[/ s/^enabled = .*/enabled = false/' " + kConf);
  const std::string edited = MustSh(std::string("cat ") + kConf);
  ASSERT_NE(edited.find("\nport = " + std::to_string(W().port) + "\n"), std::string::npos);

  MustSh("cd / && ordanix install && ordanix start");
  ASSERT_TRUE(Eventually(ApiAnswers)) << MustSh("journalctl -u ZQ-ordanix --no-pager | tail -20");
  const std::string before = MainPid();

  RunResult upgrade = Sh("apt-get install -y -q /mnt/host/ordanix_new.deb < /dev/null", 120s);
  ASSERT_EQ(upgrade.status, 0) << upgrade.out << upgrade.err;
  EXPECT_EQ(MustSh("dpkg-query -W -f '${Version}' ordanix"), W().newVersion);
  EXPECT_EQ(MustSh(std::string("cat ") + kConf), edited);

  // Still running, now as a new process on the new files.
  auto st = Show(kUnit, "ActiveState,MainPID");
  EXPECT_EQ(st["ActiveState"], "active");
  EXPECT_NE(st["MainPID"], before);
  EXPECT_EQ(MustSh("readlink /proc/" + st["MainPID"] + "/exe"), std::string(kExe) + "\n");
  EXPECT_EQ(MustSh("grep -c 'libordanix_daemon.so (deleted)' /proc/" + st["MainPID"] + "/maps || true"), "0\n");
  EXPECT_TRUE(Eventually(ApiAnswers));
}

TEST_F(System, SystemdLoadsTheUnitAsWritten) {
  EXPECT_EQ(MustSh(std::string("cat /etc/systemd/system/") + kUnit),
            "[Unit]\n"
            "Description=ordanix for console\n"
            "ConditionFileIsExecutable=/usr/quovantix/halvane/bin/ordanix\n"
            "Requires=network.target\n"
            "After=network-online.target syslog.target\n"
            "\n[Service]\n"
            "StartLimitInterval=5\n"
            "StartLimitBurst=10\n"
            "ExecStart=/usr/quovantix/halvane/bin/ordanix\n"
            "Restart=on-success\n"
            "SuccessExitStatus=1 2 8 SIGKILL\n"
            "RestartSec=120\n"
            "EnvironmentFile=-/etc/sysconfig/ZQ-ordanix\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  auto p = Show(kUnit,
                "LoadState,UnitFileState,FragmentPath,Description,Restart,RestartUSec,SuccessExitStatus,"
                "Requires,After,EnvironmentFiles,StartLimitIntervalUSec,StartLimitBurst,WantedBy,ExecStart");
  EXPECT_EQ(p["LoadState"], "loaded");
  EXPECT_EQ(p["UnitFileState"], "enabled");
  EXPECT_EQ(p["FragmentPath"], "/etc/systemd/system/ZQ-ordanix.service");
  EXPECT_EQ(p["Description"], "ordanix for console");
  EXPECT_EQ(p["Restart"], "on-success");
  EXPECT_EQ(p["RestartUSec"], "2min");
  EXPECT_EQ(p["SuccessExitStatus"], "1 2 8 KILL");  // systemd names signals without "SIG"
  EXPECT_EQ(p["StartLimitIntervalUSec"], "5s");
  EXPECT_EQ(p["StartLimitBurst"], "10");
  EXPECT_EQ(p["WantedBy"], "multi-user.target");
  EXPECT_NE((" " + p["Requires"] + " ").find(" network.target "), std::string::npos) << p["Requires"];
  for (const char* after : {"network-online.target", "syslog.target"})
    EXPECT_NE((" " + p["After"] + " ").find(std::string(" ") + after + " "), std::string::npos) << p["After"];
  EXPECT_EQ(p["EnvironmentFiles"], "/etc/sysconfig/ZQ-ordanix (ignore_errors=yes)");
  EXPECT_NE(p["ExecStart"].find("path=/usr/quovantix/halvane/bin/ordanix ; argv[]=/usr/quovantix/halvane/bin/ordanix ;"),
            std::string::npos) << p["ExecStart"];
  EXPECT_EQ(MustSh("readlink /etc/systemd/system/multi-user.target.wants/ZQ-ordanix.service"),
            "/etc/systemd/system/ZQ-ordanix.service\n");
}

TEST_F(System, ServiceEntriesReachTheJournalUnderTheServiceName) {
  const std::string entries = MustSh("journalctl -t ZQ-ordanix -o cat --no-pager");
  EXPECT_NE(entries.find("Running under service manager.\n"), std::string::npos) << entries;
  EXPECT_NE(entries.find("ordanix running on linux-systemd.\n"), std::string::npos) << entries;
  EXPECT_EQ(entries.find("Running in terminal."), std::string::npos) << entries;
}

TEST_F(System, SigkillSchedulesTheRestartAndTheActionsDriveTheUnit) {
  ASSERT_EQ(Show(kUnit, "ActiveState")["ActiveState"], "active");
  const std::string killed = MainPid();
  MustSh("kill -KILL " + killed);
  // Counted as a success: the restart is due after RestartSec, not given up.
  ASSERT_TRUE(Eventually([] { return Show(kUnit, "SubState")["SubState"] == "auto-restart"; }));
  auto p = Show(kUnit, "ActiveState,Result,NRestarts,ExecMainStatus,ExecMainCode");
  EXPECT_EQ(p["ActiveState"], "activating");
  EXPECT_EQ(p["Result"], "success");
  EXPECT_EQ(p["ExecMainStatus"], "9");
  EXPECT_EQ(p["NRestarts"], "0");

  // A stop through the service manager cancels the pending restart. (This systemd
  // holds a start job back until the restart is due, so stop comes first.)
  MustSh("ordanix stop");
  auto s = Show(kUnit, "ActiveState,SubState");
  EXPECT_EQ(s["ActiveState"], "inactive");
  EXPECT_EQ(s["SubState"], "dead");

  MustSh("ordanix start");
  EXPECT_EQ(Active(kUnit), "active");
  const std::string started = MainPid();
  EXPECT_NE(started, killed);
  ASSERT_TRUE(Eventually(ApiAnswers));
  MustSh("ordanix restart");
  auto r = Show(kUnit, "ActiveState,MainPID");
  EXPECT_EQ(r["ActiveState"], "active");
  EXPECT_NE(r["MainPID"], started);
  ASSERT_TRUE(Eventually(ApiAnswers));

  // Stopped while running: no restart follows either.
  MustSh("ordanix stop");
  auto t = Show(kUnit, "ActiveState,SubState,Result,NRestarts");
  EXPECT_EQ(t["ActiveState"], "inactive");
  EXPECT_EQ(t["SubState"], "dead");
  EXPECT_EQ(t["Result"], "success");
  EXPECT_EQ(t["NRestarts"], "0");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Show(kUnit, "SubState")["SubState"], "dead");
  EXPECT_EQ(DaemonPids(), "");
  const std::string entries = MustSh("journalctl -t ZQ-ordanix -o cat --no-pager");
  EXPECT_NE(entries.find("ordanix Stopping!\n"), std::string::npos) << entries;
  MustSh("ordanix start");
  ASSERT_TRUE(Eventually(ApiAnswers));
}

// Test units: a clean one with a reload, one without, one whose start fails, one
// that needs it, one whose start job outlasts the API's 30-second bound, and one
// whose job systemd itself times out after a second.
const char* const kTestUnits = R"(
mk() { printf '%s\n' "$2" > /etc/systemd/system/$1.service; }
mk zqws '[Service]
ExecStart=/bin/sleep infinity
ExecReload=/bin/true'
mk zqproc '[Service]
ExecStart=/bin/sleep infinity'
mk zqfail '[Service]
Type=oneshot
ExecStart=/bin/false'
mk zqneeds '[Unit]
Requires=zqfail.service
After=zqfail.service
[Service]
ExecStart=/bin/sleep infinity'
mk zqslow '[Service]
Type=oneshot
TimeoutStartSec=infinity
ExecStart=/bin/sleep 600'
mk zqjobtimeout '[Unit]
JobTimeoutSec=1
[Service]
Type=oneshot
TimeoutStartSec=infinity
ExecStart=/bin/sleep 600'
systemctl daemon-reload
)";

// What a real manager cannot be made to report on demand stays with the fake bus
// (tests/integration/host_bus): the job result "skipped", results outside the
// table, and the fallback from the private socket to the system bus.
TEST_F(System, RestUnitControlReportsWhatSystemdReports) {
  MustSh(kTestUnits);
  struct Case {
    std::string unit, op;
    int64_t code;
    std::string error;   // "" on success
    std::string state;  // ActiveState afterwards
  };
  const std::vector<Case> cases = {
      {"zqws.service", "start", 0, "", "active"},
      {"zqws.service", "start", 0, "", "active"},
      {"zqws.service", "stop", 0, "", "inactive"},
      {"zqws.service", "stop", 0, "", "inactive"},  // already stopped: still "done"
      {"zqws.service", "restart", kBadRequest, "", "inactive"},
      {"zqfail.service", "start", kServiceOpFailed, "job failed", "failed"},
      {"zqneeds.service", "start", kServiceOpFailed,
       "another job this job has been depending on failed and the job hence has been removed too", "inactive"},
  };
  for (const auto& c : cases) {
    json r = Operate(c.unit, c.op);
    EXPECT_EQ(r.value("code", int64_t{-1}), c.code) << c.unit << " " << c.op << ": " << r.dump();
    EXPECT_EQ(r.value("error", std::string()), c.error) << c.unit << " " << c.op << ": " << r.dump();
    EXPECT_EQ(Active(c.unit), c.state) << c.unit << " " << c.op;
  }
  json ok = Operate("zqws.service", "start");
  EXPECT_EQ(ok.value("message", std::string("?")), "成功") << ok.dump();

  // Reload: a unit with a reload action keeps its process, one without is restarted.
  ASSERT_EQ(Operate("zqproc.service", "start").value("code", -1), 0);
  for (const auto& [unit, sameProcess] : {std::pair{"zqws.service", true}, std::pair{"zqproc.service", false}}) {
    const std::string before = Show(unit, "MainPID")["MainPID"];
    json r = Operate(unit, "reload");
    EXPECT_EQ(r.value("code", -1), 0) << unit << ": " << r.dump();
    const std::string after = Show(unit, "MainPID")["MainPID"];
    EXPECT_EQ(after == before, sameProcess) << unit << " " << before << " -> " << after;
    EXPECT_EQ(Active(unit), "active") << unit;
  }

  // A unit systemd does not know: the manager's own error.
  json missing = Operate("zqnosuch.service", "start");
  EXPECT_EQ(missing.value("code", int64_t{-1}), kServiceOpFailed) << missing.dump();
  EXPECT_NE(missing.value("error", std::string()).find("zqnosuch.service not found"), std::string::npos)
      << missing.dump();
}

TEST_F(System, RestStartOfAJobThatDoesNotEndIsCanceledOrTimesOut) {
  // A stop replaces the pending start job: the waiting start reports it canceled.
  std::vector<std::string> argv = {Tool("curl"), "-sS", "--compressed", "-m", "60",
                                   "-H", "Content-Type: application/json", "--data-binary", R"({"Operate":"start"})",
                                   "http://127.0.0.1:" + std::to_string(W().port) + "/v2/service/zqslow.service"};
  Child start(argv);
  ASSERT_TRUE(Eventually([] { return Active("zqslow.service") == "activating"; }));
  json stop = Operate("zqslow.service", "stop");
  EXPECT_EQ(stop.value("code", -1), 0) << stop.dump();
  ASSERT_EQ(start.Wait(30s), 0) << start.Err();
  json canceled = Reply{200, start.Out()}.Json();
  EXPECT_EQ(canceled.value("code", int64_t{-1}), kServiceOpFailed) << start.Out();
  EXPECT_EQ(canceled.value("error", std::string()), "job has been canceled before it finished execution") << start.Out();

  // systemd's own job time-out.
  json timedOut = Operate("zqjobtimeout.service", "start");
  EXPECT_EQ(timedOut.value("code", int64_t{-1}), kServiceOpFailed) << timedOut.dump();
  EXPECT_EQ(timedOut.value("error", std::string()), "job timeout was reached") << timedOut.dump();
  EXPECT_EQ(Operate("zqjobtimeout.service", "stop").value("code", -1), 0);

  // Left alone, the wait ends at the operation's bound and says so; the job goes on.
  const auto began = std::chrono::steady_clock::now();
  json late = Operate("zqslow.service", "start", 60s);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(late.value("code", int64_t{-1}), kServiceOpFailed) << late.dump();
  EXPECT_NE(late.value("error", std::string()).find("wait for job"), std::string::npos) << late.dump();
  EXPECT_GE(took, 29s);
  EXPECT_EQ(Active("zqslow.service"), "activating");
  EXPECT_EQ(Operate("zqslow.service", "stop").value("code", -1), 0);
  // Its process was killed in mid-start: "failed" or "inactive", but no longer starting.
  const std::string after = Active("zqslow.service");
  EXPECT_TRUE(after == "failed" || after == "inactive") << after;
}

TEST_F(System, SystemInfoAndCollectorsReadTheRealStates) {
  auto services = [] {
    Reply r = Http("GET", "/v2/systemInfo?type=service");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::string> states;
    json j = r.Json();
    for (const auto& u : j["data"]["services"]) states[u.value("name", "")] = u.value("active_state", "") + "/" + u.value("sub_state", "");
    return states;
  };
  auto metric = [](const std::string& name) {
    Reply r = Http("GET", "/metrics");
    std::smatch m;
    const std::regex row("\n" + name + " ([0-9.]+)\n");
    return std::regex_search(r.body, m, row) ? m[1].str() : "absent";
  };

  ASSERT_EQ(Operate("zqws.service", "start").value("code", -1), 0);
  ASSERT_EQ(Operate("zqproc.service", "stop").value("code", -1), 0);
  auto listed = services();
  EXPECT_EQ(listed["zqws.service"], "active/running");
  EXPECT_EQ(listed["zqfail.service"], "failed/failed");
  for (const auto& [name, state] : listed) EXPECT_EQ(name.rfind("zq", 0), 0u) << name;
  EXPECT_EQ(listed.count("ZQ-ordanix.service"), 0u);
  EXPECT_EQ(metric("ws_up"), "1");
  EXPECT_EQ(metric("proc_up"), "0");

  ASSERT_EQ(Operate("zqproc.service", "start").value("code", -1), 0);
  ASSERT_EQ(Operate("zqws.service", "stop").value("code", -1), 0);
  EXPECT_EQ(services()["zqproc.service"], "active/running");
  EXPECT_EQ(metric("ws_up"), "0");
  EXPECT_EQ(metric("proc_up"), "1");
  MustSh("systemctl stop zqproc.service");
}

// The console for the stop test: the schema with one tenant and one resource
// that needs no probe (a platform, not a node), so that besides the PHP jobs a
// state command runs 15 s after the tenant's start, all on loopback.
const char* const kConsoleRows = R"(
INSERT INTO sys_config VALUES (1, 'cc_uuid', 'cc-sys');
INSERT INTO tenant VALUES (7, '__default__', 'cc-sys');
INSERT INTO res_obj VALUES ('vp-sys', 'platform', 1, 0, '127.0.0.1', 1, NULL, NULL, 0, 0, NULL, 1700000000, 'u', 0);
)";

constexpr const char* kConsoleDir = "/var/tmp/ordanix-console";
constexpr const char* kStubDir = "/var/tmp/ordanix-phpstub";
// A php that records its start, then outlasts any stop. It ignores SIGTERM, as a
// job that finishes its work first would: a php that died of the service
// manager's own SIGTERM to the control group would hide whether the daemon ends
// its children. exec keeps the recorded pid.
const char* const kStubPhp = R"(#!/bin/sh
echo "$$ $*" >> /var/tmp/ordanix-phpstub/runs
trap '' TERM
exec sleep 599
)";

// `key = value` in `section` of the conffile, also where the example has the key
// commented out.
std::string SetKey(const std::string& section, const std::string& key, const std::string& value) {
  return "-e '/^\\[" + section + "\\]/,/^\\[/ s|^#*" + key + " = .*|" + key + " = " + value + "|' ";
}

// Pids of the stub's recorded runs still alive (zombies not counted) and of any
// process running the stub's sleep, anywhere in the container.
std::string LiveStubs() {
  return MustSh(std::string("{ cut -d' ' -f1 ") + kStubDir +
                "/runs | while read p; do grep -qs '^State:[[:space:]]*[^Z]' /proc/$p/status && echo $p; done; "
                "for p in /proc/[0-9]*; do [ \"$(tr '\\0' ' ' < $p/cmdline 2>/dev/null)\" = 'sleep 599 ' ] && "
                "echo ${p#/proc/}; done; } | sort -u");
}

TEST_F(System, ServiceManagerStopEndsTheDaemonAndItsChildren) {
  ASSERT_EQ(Active(kUnit), "active");
  // The console database on the host's loopback, which the container shares.
  auto missing = testsupport::PgServer::Missing();
  ASSERT_FALSE(missing) << *missing;
  auto pg = testsupport::PgServer::Start();
  ASSERT_TRUE(pg) << pg.error();
  const std::string schema = std::string(std::getenv("ORDANIX_SOURCE_DIR")) + "/tests/fixtures/schema/console.sql";
  for (const auto& r : {(*pg)->Psql("CREATE DATABASE console"), (*pg)->PsqlFile(schema, "console"),
                        (*pg)->Psql(kConsoleRows, "console")})
    ASSERT_EQ(r.exitCode, 0) << r.output;

  // The console's entry scripts (never run: the stub stands in for php).
  MustSh(std::string("mkdir -p ") + kConsoleDir + "/wwwroot/app/cron " + kConsoleDir + "/webapi " + kStubDir +
         " && touch " + kConsoleDir + "/wwwroot/app/cron/index.php " + kConsoleDir + "/webapi/artisan && cat > " +
         kStubDir + "/php <<'EOF'\n" + kStubPhp + "EOF\nchmod 755 " + kStubDir + "/php && : > " + kStubDir + "/runs");
  // On every way out the rest runs without the cron controller again, from a
  // clean unit state also when the stop failed.
  struct Restore {
    ~Restore() {
      (void)Sh(std::string("systemctl stop ZQ-ordanix.service; mv /var/tmp/vokt.toml.before ") + kConf +
               " && systemctl reset-failed ZQ-ordanix.service", 150s);
    }
  } restore;
  MustSh(std::string("cp ") + kConf + " /var/tmp/vokt.toml.before && sed -i " + SetKey("cron", "enabled", "true") +
         SetKey("cron", "php_path", std::string("\"") + kStubDir + "\"") +
         SetKey("cron", "endpoint_dir", std::string("\"") + kConsoleDir + "/wwwroot/app/cron\"") +
         SetKey("cron", "task_type", "\"cmd\"") + SetKey("db", "host", "\"127.0.0.1\"") +
         SetKey("db", "port", std::to_string((*pg)->port())) + SetKey("db", "plain", "true") +
         SetKey("db", "ssl", "false") + SetKey("db", "user", "\"" + (*pg)->user() + "\"") +
         SetKey("db", "password", "\"" + (*pg)->password() + "\"") + SetKey("db", "db_name", "\"console\"") + kConf);
  MustSh("systemctl restart ZQ-ordanix.service");
  ASSERT_TRUE(Eventually(ApiAnswers));

  // In progress at the stop: an index run (every 10 s) and the resource's state
  // command (after the first planning, 15 s in).
  auto runs = [] { return MustSh(std::string("cat ") + kStubDir + "/runs"); };
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string r = runs();
        return r.find(" cron index cc_uuid cc-sys\n") != std::string::npos &&
               r.find(" cron update_state vp-sys node_status 1 params_placeholder cc_uuid cc-sys\n") !=
                   std::string::npos;
      },
      45s))
      << runs() << MustSh("tail -n 20 /usr/quovantix/halvane/logs/ordanix.log");
  // Every one of them still runs, as a member of the unit's control group.
  // (The container's own cgroup tree is below nspawn's, hence a suffix.)
  const std::string cgroup = Show(kUnit, "ControlGroup")["ControlGroup"];
  ASSERT_EQ(cgroup, "/system.slice/ZQ-ordanix.service");
  const std::string live = LiveStubs();
  EXPECT_NE(live, "");
  for (const auto& pid : Lines(live)) {
    const std::string member = MustSh("grep '^0::' /proc/" + pid + "/cgroup");
    EXPECT_TRUE(member.ends_with(cgroup + "\n")) << pid << " " << member;
  }

  const auto began = std::chrono::steady_clock::now();
  MustSh("systemctl stop ZQ-ordanix.service", 150s);
  const auto took = std::chrono::steady_clock::now() - began;
  std::cout << "[stop] systemctl stop with " << Lines(live).size() << " stub runs in progress: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
  auto p = Show(kUnit, "ActiveState,Result,ControlGroup,TimeoutStopUSec");
  EXPECT_EQ(p["ActiveState"], "inactive");
  // "timeout" would mean systemd had to kill what was left after TimeoutStopSec.
  EXPECT_EQ(p["Result"], "success") << "stop took "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                    << " ms, time-out " << p["TimeoutStopUSec"];
  EXPECT_EQ(DaemonPids(), "");
  // systemd inside a container on the legacy cgroup hierarchy can miss the
  // group's empty notification and keep its path for a while: what counts is
  // that no process is left in it.
  const bool released = Eventually([] { return Show(kUnit, "ControlGroup")["ControlGroup"].empty(); }, 5s);
  const std::string members = MustSh(
      "cat /sys/fs/cgroup/*/system.slice/ZQ-ordanix.service/cgroup.procs "
      "/sys/fs/cgroup/system.slice/ZQ-ordanix.service/cgroup.procs 2>/dev/null; true");
  EXPECT_TRUE(released || members.empty())
      << members << MustSh("for f in /sys/fs/cgroup/*/system.slice/ZQ-ordanix.service/cgroup.procs "
                "/sys/fs/cgroup/system.slice/ZQ-ordanix.service/cgroup.procs; do [ -e $f ] && echo $f: $(cat $f); done; "
                "journalctl -u ZQ-ordanix --no-pager -o short-monotonic | tail -n 8; true");
  EXPECT_EQ(LiveStubs(), "") << runs();
  const std::string unitLog = MustSh("journalctl -u ZQ-ordanix --no-pager -o cat");
  EXPECT_EQ(unitLog.find("remains running after unit stopped"), std::string::npos) << unitLog;
  EXPECT_EQ(unitLog.find("Killing process"), std::string::npos) << unitLog;
  // The last service entry says it stopped.
  const std::string last = MustSh("journalctl -t ZQ-ordanix -o cat --no-pager | tail -n 1");
  EXPECT_TRUE(last == "ordanix Stopping!\n" || last == "stop...\n") << last;
  // And so does the last entry of the daemon's own log, runs cut short or not.
  const std::string lastLogged = MustSh("tail -n 1 /usr/quovantix/halvane/logs/ordanix.log");
  EXPECT_NE(lastLogged.find("\"ordanix Stopping!\""), std::string::npos)
      << MustSh("tail -n 5 /usr/quovantix/halvane/logs/ordanix.log");
}

// systemd no longer has a file of the unit. A unit whose control group systemd
// still tracks (see the stop test) stays loaded without its file, so "not-found"
// alone would fail for a reason that is systemd's bookkeeping, not the package's.
bool UnitGone() {
  if (Show(kUnit, "LoadState")["LoadState"] == "not-found") return true;
  return Sh(std::string("systemctl cat ") + kUnit).status != 0 &&
         MustSh(std::string("systemctl list-unit-files --no-legend ") + kUnit + "; true").find(kUnit) ==
             std::string::npos;
}

TEST_F(System, UninstallThenPurgeLeaveNothingBehind) {
  MustSh("cd / && ordanix uninstall");
  EXPECT_EQ(Sh(std::string("test -e /etc/systemd/system/") + kUnit).status, 1);
  EXPECT_EQ(Sh("test -L /etc/systemd/system/multi-user.target.wants/ZQ-ordanix.service").status, 1);
  EXPECT_TRUE(UnitGone());

  // Installed and running again, and with logs written: purge takes it all away.
  MustSh("cd / && ordanix install && ordanix start");
  ASSERT_TRUE(Eventually(ApiAnswers));
  MustSh("test -s /usr/quovantix/halvane/logs/ordanix.log");
  RunResult purge = Sh("apt-get purge -y -q ordanix < /dev/null", 120s);
  ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_EQ(DaemonPids(), "");
  EXPECT_TRUE(UnitGone());
  EXPECT_FALSE(ApiAnswers());
  MustSh(
      "rm -f /etc/systemd/system/zqws.service /etc/systemd/system/zqproc.service /etc/systemd/system/zqfail.service "
      "/etc/systemd/system/zqneeds.service /etc/systemd/system/zqslow.service "
      "/etc/systemd/system/zqjobtimeout.service");
  // Only the differences, each way: the listing itself runs to thousands of lines.
  const auto before = Lines(W().treeBefore), after = Lines(FileTree());
  std::vector<std::string> left, gone;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  EXPECT_EQ(left, std::vector<std::string>{}) << "left behind by the package";
  EXPECT_EQ(gone, std::vector<std::string>{}) << "gone since before the package came";
}

}  // namespace
}  // namespace ordanix::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* skip = std::getenv("ORDANIX_SKIP_SYSTEM"); skip && std::string(skip) == "1") {
    std::cout << "system test skipped: ORDANIX_SKIP_SYSTEM=1" << std::endl;
    return 77;
  }
  if (std::string missing = ordanix::testing::SystemTestMissing(); !missing.empty()) {
    std::cerr << "system test: " << missing << std::endl;
    return 1;
  }
  ::testing::AddGlobalTestEnvironment(new ordanix::testing::SystemEnvironment);
  return RUN_ALL_TESTS();
}
