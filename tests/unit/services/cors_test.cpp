// The origin allow-list: the forms of its entries against Origin values, with a
// made-up host identity, and the identity this host reads for itself.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "services/cors.h"

namespace ordanix::services::cors {
namespace {

std::string ip(const char* text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  EXPECT_EQ(inet_pton(AF_INET6, text, buf), 1) << text;
  return std::string(reinterpret_cast<char*>(buf), 16);
}

HostIdentity console() {
  return {{"console", "console.corp.example", "localhost"}, {ip("127.0.0.1"), ip("10.1.2.3"), ip("::1"), ip("fe80::1")}};
}

TEST(Cors, SelfAcceptsThisHostWithAnySchemeAndPort) {
  const std::vector<std::string> self = {"self"};
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://console", true},
      {"https://console:58086", true},
      {"https://CONSOLE.corp.example", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1:58086", true},
      {"https://10.1.2.3", true},
      {"http://[::1]:58089", true},
      {"http://[0:0:0:0:0:0:0:1]", true},  // the same address written out
      {"http://[fe80::1]:80", true},
      // Not this host.
      {"http://evil.example", false},
      {"http://console.evil.example", false},
      {"http://evilconsole", false},
      {"http://127.0.0.2", false},
      {"http://10.1.2.33", false},
      // No origin at all, or more than an origin.
      {"null", false},
      {"", false},
      {"console", false},
      {"http://", false},
      {"http://console/", false},
      {"http://user@console", false},
      {"http://console:0", false},
      {"http://console:65536", false},
      {"http://console:", false},
      {"http://console:80x", false},
      {"http://::1", false},
      {"http://[::1", false},
      {"http://[::1]x", false},
      {"http://[10.1.2.3]", false},
      {"http://console%2eevil", false},
      {"1http://console", false},
      {"://console", false},
  };
  int asked = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(OriginAllowed(c.origin, self, [&] { ++asked; return console(); }), c.allowed) << c.origin;
  }
  EXPECT_GT(asked, 0);
}

TEST(Cors, ListedOriginsAndHosts) {
  struct Case {
    std::vector<std::string> list;
    const char* origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, "http://console", false},  // an empty list accepts nothing
      {{"*"}, "http://evil.example", false},  // no wildcard
      {{"https://ops.example"}, "https://ops.example", true},
      {{"https://ops.example"}, "https://OPS.example:443", true},  // the default port may be written
      {{"https://ops.example:443"}, "https://ops.example", true},
      {{"HTTPS://ops.example/"}, "https://ops.example", true},
      {{"https://ops.example"}, "http://ops.example", false},
      {{"https://ops.example"}, "https://ops.example:8443", false},
      {{"https://ops.example:8443"}, "https://ops.example:8443", true},
      {{"https://ops.example"}, "https://ops.example.evil", false},
      {{"ops.example"}, "http://ops.example:1234", true},
      {{"ops.example"}, "https://ops.example", true},
      {{"ops.example"}, "https://sub.ops.example", false},
      {{"10.9.9.9"}, "http://10.9.9.9:8080", true},
      {{"::1"}, "http://[::1]", true},
      {{"[::1]"}, "http://[::1]:8", true},
      {{"http://[::1]:8"}, "http://[::1]:8", true},
      // "self" beside other entries; the host is asked only when "self" is reached.
      {{"https://ops.example", "self"}, "http://console", true},
      {{"https://ops.example", "self"}, "https://ops.example", true},
      {{"https://ops.example"}, "http://console", false},
  };
  for (const auto& c : cases) {
    std::string what = c.origin;
    for (const auto& e : c.list) what += " | " + e;
    EXPECT_EQ(OriginAllowed(c.origin, c.list, console), c.allowed) << what;
  }
  bool asked = false;
  EXPECT_TRUE(OriginAllowed("https://ops.example", {"https://ops.example", "self"}, [&] {
    asked = true;
    return console();
  }));
  EXPECT_FALSE(asked);
}

TEST(Cors, LocalHostKnowsItsNameAndLoopback) {
  HostIdentity id = LocalHost();
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(std::find(id.names.begin(), id.names.end(), lower), id.names.end());
  EXPECT_NE(std::find(id.names.begin(), id.names.end(), "localhost"), id.names.end());
  EXPECT_NE(std::find(id.addresses.begin(), id.addresses.end(), ip("127.0.0.1")), id.addresses.end());
  // So the default entry accepts this host's own name and refuses others.
  EXPECT_TRUE(OriginAllowed("http://" + std::string(name) + ":58086", {"self"}));
  EXPECT_TRUE(OriginAllowed("https://127.0.0.1", {"self"}));
  EXPECT_FALSE(OriginAllowed("http://evil.example", {"self"}));
}

}  // namespace
}  // namespace ordanix::services::cors
