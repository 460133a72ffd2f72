// The unit file, the action list and the detection of interactive running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ordanix/service.h"
#include "ordanix/shell.h"

namespace ordanix::shell {
namespace {

// Checks the functions that build the systemd unit text, recognise control actions, tell
// interactive running from a service start, and echo the arguments. Each test passes fixed values
// and compares the returned text or flag, so no service is installed and no environment variable
// is changed. UnitFileText returns either the text or an error, so its result is tested before it
// is read.
TEST(UnitFile, ExactTextForTheOrdanixService) {
  auto text = UnitFileText(OrdanixService(), "/usr/quovantix/halvane/bin/ordanix");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=ordanix for console\n"
            "ConditionFileIsExecutable=/usr/quovantix/halvane/bin/ordanix\n"
            "Requires=network.target\n"
            "After=network-online.target syslog.target\n"
            "\n"
            "[Service]\n"
            "StartLimitInterval=5\n"
            "StartLimitBurst=10\n"
            "ExecStart=/usr/quovantix/halvane/bin/ordanix\n"
            "Restart=on-success\n"
            "SuccessExitStatus=1 2 8 SIGKILL\n"
            "RestartSec=120\n"
            "EnvironmentFile=-/etc/sysconfig/ZQ-ordanix\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitFile, PathsAreEscapedForTheServiceManager) {
  // The two lines have separate expectations because they are escaped differently. A percent sign
  // is doubled in both, while a space, quote, backslash or dollar sign changes only in ExecStart:
  // "my dir" becomes "my\x20dir" there and stays as it is in the condition.
  struct Case {
    std::string exe, condition, exec;
  };
  const std::vector<Case> cases = {
      {"/opt/my dir/ordanix", "/opt/my dir/ordanix", "/opt/my\\x20dir/ordanix"},
      {"/opt/100%/ordanix", "/opt/100%%/ordanix", "/opt/100%%/ordanix"},
      {"/opt/a\\b/ordanix", "/opt/a\\b/ordanix", "/opt/a\\\\b/ordanix"},
      {"/opt/it's/ordanix", "/opt/it's/ordanix", "/opt/it\\x27s/ordanix"},
      {"/opt/$HOME/ordanix", "/opt/$HOME/ordanix", "/opt/$$HOME/ordanix"},
  };
  for (const auto& c : cases) {
    auto text = UnitFileText(OrdanixService(), c.exe);
    ASSERT_TRUE(text) << c.exe;
    // The newlines at both ends make the search match a whole line, not part of a longer one.
    EXPECT_NE(text->find("\nConditionFileIsExecutable=" + c.condition + "\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\nExecStart=" + c.exec + "\n"), std::string::npos) << *text;
  }
}

TEST(UnitFile, RefusesPathsThatCouldAddLines) {
  // A line break in the path would end the ExecStart line and start new directives. Other control
  // characters, relative paths and the empty path are refused as well.
  for (std::string exe : {std::string("/opt/x\n[Service]\nExecStartPre=/bin/evil"), std::string("/opt/\x01/ordanix"),
                          std::string("relative/ordanix"), std::string()}) {
    auto text = UnitFileText(OrdanixService(), exe);
    EXPECT_FALSE(text) << "accepted: " << exe;
  }
}

TEST(Actions, OnlyTheFiveNamesCompareExactly) {
  for (const char* a : {"start", "stop", "restart", "install", "uninstall"}) EXPECT_TRUE(IsControlAction(a)) << a;
  // Case, a trailing space and a longer word each spoil the match.
  for (const char* a : {"status", "Start", "stop ", "", "-c", "--version", "install2"})
    EXPECT_FALSE(IsControlAction(a)) << a;
  EXPECT_EQ(ValidActionsLine(), "Valid actions: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]\n");
}

TEST(Interactive, ServiceManagerWhenInvocationIdOrParentIsInit) {
  struct Case {
    const char* invocationId;
    long ppid;
    bool interactive;
  };
  // Running counts as interactive when the id is null or empty and the parent is not process 1;
  // either sign of the service manager is enough to make it false.
  const Case cases[] = {
      {nullptr, 4242, true},
      {"", 4242, true},  // set but empty counts as unset
      {"0123456789abcdef", 4242, false},
      {nullptr, 1, false},
      {"abc", 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InteractiveFrom(c.invocationId, c.ppid), c.interactive)
        << (c.invocationId ? c.invocationId : "(unset)") << " ppid " << c.ppid;
}

TEST(ArgumentEcho, BracketedSpaceSeparatedList) {
  // The strings own the writable buffers that argv points into, so they must outlive it.
  std::string a0 = "/opt/bin/ordanix", a1 = "-c", a2 = "/etc/vokt.toml", a3 = "status";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data()};
  EXPECT_EQ(FormatArgs(4, argv), "[/opt/bin/ordanix -c /etc/vokt.toml status]");
  // The count decides how much is printed: the same array with 1 gives the program name without a
  // trailing space.
  EXPECT_EQ(FormatArgs(1, argv), "[/opt/bin/ordanix]");
}

}  // namespace
}  // namespace ordanix::shell
