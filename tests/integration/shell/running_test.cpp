// Running the daemon: in a terminal (stopped by SIGINT or SIGTERM) and under the
// service manager, whose journal a fake stands in for in a private mount namespace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "install_tree.h"

namespace ordanix::testing {
namespace {

using namespace std::chrono_literals;

TEST(Terminal, AStopSignalPrintsStoppingAndExitsZeroAtOnce) {
  InstallTree tree;
  tree.WriteConfig();
  WriteFile(tree.Root() + "/elsewhere.toml", "[cron]\nenabled = false\n");
  const std::string elsewhere = tree.Root() + "/elsewhere.toml";
  struct Case {
    std::vector<std::string> args;
    int signal;
    bool echoed;
    std::string hint = "";  // the line after the echo, if any
  };
  const std::vector<Case> cases = {
      {{}, SIGINT, false},
      {{"status"}, SIGINT, true},
      {{"status", "more", "words"}, SIGTERM, true},
      {{"-c", elsewhere}, SIGINT, true},
      // Only the first argument names an action: this one runs the daemon, and
      // says how the action is written.
      {{"-c", elsewhere, "install"},
       SIGINT,
       true,
       "\"install\" is not taken as an action: only the first argument names one, so the daemon runs. To install "
       "the service, put the action first: " +
           tree.Exe() + " install -c " + elsewhere},
      {{"status", "stop", "--conf-file=" + elsewhere},
       SIGTERM,
       true,
       "\"stop\" is not taken as an action: only the first argument names one, so the daemon runs. To stop the "
       "service, put the action first: " +
           tree.Exe() + " stop status --conf-file=" + elsewhere},
      // A flag's value is no action word.
      {{"-c", elsewhere, "status"}, SIGINT, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {tree.Exe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string echo = "[";
    for (size_t i = 0; i < argv.size(); ++i) echo += (i ? " " : "") + argv[i];
    echo += "]";
    SCOPED_TRACE(echo);

    Child d(argv, tree.Options());
    ASSERT_TRUE(d.WaitFor("ordanix running on ", 10s, true)) << d.Err();
    d.Signal(c.signal);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(d.Wait(5s), 0) << d.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);

    auto lines = PlainLogLines(d.Err());
    std::vector<std::string> expected;
    if (c.echoed) expected.push_back(echo);
    if (!c.hint.empty()) expected.push_back(c.hint);
    expected.push_back("Running in terminal.");
    expected.push_back("ordanix running on linux-standalone.");
    expected.push_back("ordanix Stopping!");
    // The platform name depends on the host; compare it apart.
    ASSERT_GE(lines.size(), expected.size()) << d.Err();
    for (size_t i = 0; i < expected.size(); ++i) {
      if (expected[i].rfind("ordanix running on", 0) == 0) {
        EXPECT_TRUE(lines[i] == "ordanix running on linux-standalone." ||
                    lines[i] == "ordanix running on linux-systemd.")
            << lines[i];
      } else {
        EXPECT_EQ(lines[i], expected[i]);
      }
    }
    // The stop is in ordanix.log too (parts still starting may log after it).
    int stops = 0;
    std::istringstream log(ReadFile(tree.LogFile()));
    for (std::string line; std::getline(log, line);) {
      auto e = nlohmann::json::parse(line);
      if (e["msg"] == "ordanix Stopping!" && e["level"] == "info") ++stops;
    }
    EXPECT_EQ(stops, 1) << ReadFile(tree.LogFile());
    std::filesystem::remove(tree.LogFile());
  }
  EXPECT_FALSE(std::filesystem::exists(tree.UnitFile()));
  EXPECT_TRUE(tree.SystemctlCalls().empty());
}

// Runs `script` in a private mount namespace with an empty /run; skips (fails
// under CI) when namespaces cannot be made here.
RunResult runWithPrivateRun(const InstallTree& tree, const std::string& script, bool& unavailable) {
  if (!std::filesystem::exists("/usr/bin/unshare")) {
    unavailable = true;
    RunResult missing;
    missing.err = "/usr/bin/unshare is missing";
    return missing;
  }
  auto probe = testing::Run({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs none /run"});
  unavailable = probe.status != 0;
  if (unavailable) return probe;
  auto opt = tree.Options();
  return testing::Run({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
              "mount -t tmpfs none /run && mkdir -p /run/systemd/journal /run/systemd/system && " + script},
             opt);
}

#define SKIP_WITHOUT_NAMESPACES(unavailable, result)                                        \
  do {                                                                                     \
    if (unavailable) {                                                                     \
      std::string why = "cannot make a mount namespace here: " + (result).err;             \
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << why; \
      GTEST_SKIP() << why;                                                                 \
    }                                                                                      \
  } while (0)

// Runs "ordanix status" in a private /run whose journal socket is served by the
// fake journal, which records the entries in `entriesFile`.
RunResult runUnderFakeJournal(const InstallTree& tree, const std::string& entriesFile,
                              const std::string& journalOptions, bool& unavailable) {
  const char* src = std::getenv("ORDANIX_SOURCE_DIR");
  std::string journal = std::string(src ? src : ".") + "/tests/integration/shell/fake_journal.py";
  std::string options = journalOptions.empty() ? "" : " " + journalOptions;
  return runWithPrivateRun(tree,
                           "exec /usr/bin/python3 " + journal + " /run/systemd/journal/socket " + entriesFile + options +
                               " -- " + tree.Exe() + " status",
                           unavailable);
}

TEST(ServiceManager, LogsToTheJournalUnderTheServiceNameAndStopsOnSigterm) {
  InstallTree tree;
  tree.WriteConfig();
  std::string entriesFile = tree.Root() + "/journal.jsonl";
  bool unavailable = false;
  auto r = runUnderFakeJournal(tree, entriesFile, "", unavailable);
  SKIP_WITHOUT_NAMESPACES(unavailable, r);
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<std::string> messages;
  std::istringstream in(ReadFile(entriesFile));
  for (std::string line; std::getline(in, line);) {
    auto e = nlohmann::json::parse(line);
    EXPECT_EQ(e.value("SYSLOG_IDENTIFIER", ""), "ZQ-ordanix") << line;
    messages.push_back(e.value("PRIORITY", "") + " " + e.value("MESSAGE", ""));
  }
  // "stop..." may or may not make it: the process ends without waiting for run.
  ASSERT_GE(messages.size(), 3u) << r.err;
  EXPECT_EQ(messages[0], "6 Running under service manager.");
  EXPECT_EQ(messages[1], "6 ordanix running on linux-systemd.");
  EXPECT_EQ(messages[2], "6 ordanix Stopping!");
  if (messages.size() > 3) {
    EXPECT_EQ(messages[3], "4 stop...");
  }

  // The argument echo stays on standard error.
  auto lines = PlainLogLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0], "[" + tree.Exe() + " status]");

  // ordanix.log holds the stop as well.
  bool stopped = false;
  std::istringstream log(ReadFile(tree.LogFile()));
  for (std::string line; std::getline(log, line);) {
    auto e = nlohmann::json::parse(line);
    stopped = stopped || (e["msg"] == "ordanix Stopping!" && e["level"] == "info");
  }
  EXPECT_TRUE(stopped) << ReadFile(tree.LogFile());
}

TEST(ServiceManager, JournalWriteFailuresArePrintedThroughTheErrorQueue) {
  InstallTree tree;
  tree.WriteConfig();
  std::string entriesFile = tree.Root() + "/journal.jsonl";
  bool unavailable = false;
  auto r = runUnderFakeJournal(tree, entriesFile, "--vanish-after 2", unavailable);
  SKIP_WITHOUT_NAMESPACES(unavailable, r);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadFile(entriesFile).find("Running under service manager."), std::string::npos);
  // "ordanix Stopping!" could not be written: the printer shows why before the end.
  auto lines = PlainLogLines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err << "\njournal entries:\n" << ReadFile(entriesFile) << "\nordanix.log:\n"
                              << ReadFile(tree.LogFile());
  EXPECT_EQ(lines[0], "[" + tree.Exe() + " status]");
  EXPECT_EQ(lines[1], "write to the system journal: Connection refused");
}

TEST(ServiceManager, WithoutAJournalTheProcessEndsWithStatusOne) {
  InstallTree tree;
  tree.WriteConfig();
  bool unavailable = false;
  auto r = runWithPrivateRun(tree, "INVOCATION_ID=abc exec " + tree.Exe() + " status", unavailable);
  SKIP_WITHOUT_NAMESPACES(unavailable, r);
  EXPECT_EQ(r.status, 1);
  auto lines = PlainLogLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0], "system journal: connect /run/systemd/journal/socket: No such file or directory");
}

}  // namespace
}  // namespace ordanix::testing
