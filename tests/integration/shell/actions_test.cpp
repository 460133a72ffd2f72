// The daemon's command line: flags, the five actions and their failures, run
// against a temporary installation with the unit directory and systemctl redirected.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "install_tree.h"

namespace ordanix::testing {
namespace {

TEST(Flags, VersionPrintsTheBuildLineWithoutAnyConfiguration) {
  InstallTree tree;  // no etc/vokt.toml
  const std::regex buildLine(R"(^Ordanix \S+, commit \S+, built at \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z by \S+ \n$)");
  for (const char* flag : {"--version", "-v"}) {
    auto r = tree.Run({flag});
    EXPECT_EQ(r.status, 0) << flag << r.err;
    EXPECT_TRUE(std::regex_match(r.out, buildLine)) << flag << ": " << r.out;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(Flags, UnknownFlagExitsTwoAndHelpExitsZero) {
  InstallTree tree;
  tree.WriteConfig();
  auto bad = tree.Run({"--no-such-flag"});
  EXPECT_EQ(bad.status, 2) << bad.out << bad.err;
  EXPECT_NE(bad.err.find("Usage"), std::string::npos) << bad.err;

  auto help = tree.Run({"-h"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE((help.out + help.err).find("--conf-file"), std::string::npos);
  // The action first, as only the first argument is taken as one.
  const std::string usage =
      "Usage: ordanix [start|stop|restart|install|uninstall] [-c|--conf-file FILE] [-v|--version]\n";
  EXPECT_NE(help.out.find(usage), std::string::npos) << help.out;
  EXPECT_NE(bad.err.find(usage), std::string::npos) << bad.err;
}

TEST(Install, WithoutConfigurationExitsOneAndWritesNoUnit) {
  if (HostHasConfiguration()) GTEST_SKIP() << "this host has /usr/quovantix/halvane/etc/vokt.toml";
  InstallTree tree;
  auto r = tree.Run({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no such config file"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tree.UnitFile()));
  EXPECT_TRUE(tree.SystemctlCalls().empty());
}

TEST(Install, WritesTheUnitReloadsAndEnablesThenUninstallRemovesIt) {
  InstallTree tree;
  tree.WriteConfig();
  auto r = tree.Run({"install"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = PlainLogLines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[" + tree.Exe() + " install]");

  EXPECT_EQ(ReadFile(tree.UnitFile()),
            "[Unit]\n"
            "Description=ordanix for console\n"
            "ConditionFileIsExecutable=" + tree.Exe() + "\n"
            "Requires=network.target\n"
            "After=network-online.target syslog.target\n"
            "\n"
            "[Service]\n"
            "StartLimitInterval=5\n"
            "StartLimitBurst=10\n"
            "ExecStart=" + tree.Exe() + "\n"
            "Restart=on-success\n"
            "SuccessExitStatus=1 2 8 SIGKILL\n"
            "RestartSec=120\n"
            "EnvironmentFile=-/etc/sysconfig/ZQ-ordanix\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(std::filesystem::status(tree.UnitFile()).permissions(),
            std::filesystem::perms(0644));
  EXPECT_EQ(tree.SystemctlCalls(), (std::vector<std::string>{"daemon-reload", "enable ZQ-ordanix.service"}));

  // A second install leaves the unit alone and fails.
  auto again = tree.Run({"install"});
  EXPECT_EQ(again.status, 1);
  auto againLines = PlainLogLines(again.err);
  ASSERT_GE(againLines.size(), 3u) << again.err;
  EXPECT_EQ(againLines[2], "Failed to install Ordanix for web console: Init already exists: " + tree.UnitFile());

  for (const char* action : {"start", "stop", "restart"}) {
    auto c = tree.Run({action});
    EXPECT_EQ(c.status, 0) << action << c.err;
  }
  auto un = tree.Run({"uninstall"});
  EXPECT_EQ(un.status, 0) << un.err;
  EXPECT_FALSE(std::filesystem::exists(tree.UnitFile()));
  EXPECT_EQ(tree.SystemctlCalls(),
            (std::vector<std::string>{"daemon-reload", "enable ZQ-ordanix.service", "start ZQ-ordanix.service",
                                      "stop ZQ-ordanix.service", "restart ZQ-ordanix.service",
                                      "disable ZQ-ordanix.service"}));
}

TEST(Actions, FailureWhenNotInstalledPrintsValidActionsAndTheReason) {
  InstallTree tree;
  tree.WriteConfig();
  for (const char* action : {"stop", "start", "restart", "uninstall"}) {
    auto r = tree.Run({action});
    EXPECT_EQ(r.status, 1) << action;
    auto lines = PlainLogLines(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0], "[" + tree.Exe() + " " + action + "]");
    EXPECT_EQ(lines[1], "Valid actions: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]");
    std::string verb = action == std::string("uninstall") ? "disable" : action;
    EXPECT_EQ(lines[2], "Failed to " + std::string(action) + " Ordanix for web console: \"" + tree.Systemctl() + " " +
                            verb + " ZQ-ordanix.service\" failed: exit status 5: Failed to " + verb +
                            " ZQ-ordanix.service: Unit ZQ-ordanix.service not loaded.");
  }
}

TEST(Actions, AServiceManagerThatCannotReloadFailsTheInstall) {
  InstallTree tree;
  tree.WriteConfig();
  auto opt = tree.Options();
  opt.env["FAKE_SYSTEMCTL_FAIL_RELOAD"] = "1";
  auto r = testing::Run({tree.Exe(), "install"}, opt);
  EXPECT_EQ(r.status, 1);
  auto lines = PlainLogLines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[2], "Failed to install Ordanix for web console: \"" + tree.Systemctl() +
                          " daemon-reload\" failed: exit status 1: Failed to reload daemon: Access denied");
  EXPECT_EQ(tree.SystemctlCalls(), std::vector<std::string>{"daemon-reload"});
}

TEST(Actions, AnUnwritableUnitDirectoryFailsTheInstallBeforeTheServiceManager) {
  InstallTree tree;
  tree.WriteConfig();
  auto opt = tree.Options();
  opt.env["ORDANIX_TEST_UNIT_DIR"] = tree.Root() + "/no-such-dir";
  auto r = testing::Run({tree.Exe(), "install"}, opt);
  EXPECT_EQ(r.status, 1);
  auto lines = PlainLogLines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[2], "Failed to install Ordanix for web console: write " + tree.Root() +
                          "/no-such-dir/ZQ-ordanix.service: No such file or directory");
  EXPECT_TRUE(tree.SystemctlCalls().empty());
}

TEST(Actions, AMissingServiceManagerCommandIsReported) {
  InstallTree tree;
  tree.WriteConfig();
  auto opt = tree.Options();
  opt.env["ORDANIX_TEST_SYSTEMCTL"] = tree.Root() + "/no-such-systemctl";
  auto r = testing::Run({tree.Exe(), "restart"}, opt);
  EXPECT_EQ(r.status, 1);
  auto lines = PlainLogLines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[2], "Failed to restart Ordanix for web console: \"" + tree.Root() +
                          "/no-such-systemctl restart ZQ-ordanix.service\" failed: No such file or directory");
}

}  // namespace
}  // namespace ordanix::testing
