// URL hosts and authorities made from addresses: IPv6 literals in brackets,
// and every text that would add a port, user, path, query or fragment (or hide
// one behind an escape or a control byte) refused.
#include <gtest/gtest.h>

#include <string>

#include "runtime/net.h"

namespace ordanix::net {
namespace {

using namespace std::string_literals;

TEST(UrlAuthority, Ipv6LiteralsGoInBrackets) {
  struct Case {
    std::string host;
    int64_t port;
    std::string authority;
  } cases[] = {
      {"127.0.0.1", 10951, "127.0.0.1:10951"},
      {"console.local", 9443, "console.local:9443"},
      {"::1", 10951, "[::1]:10951"},
      {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
      {"[::1]", 58088, "[::1]:58088"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlAuthority(c.host, c.port), c.authority) << c.host;
}

TEST(CheckUrlHost, HostsPassAndEverythingElseIsRefused) {
  for (const std::string& host :
       {"127.0.0.1"s, "node-7.example"s, "localhost"s, "::1"s, "[::1]"s, "0:0:0:0:0:0:0:1"s, "fe80::1%eth0"s,
        "[fe80::1%25eth0]"s}) {
    EXPECT_TRUE(CheckUrlHost(host)) << host;
  }
  for (const std::string& host : {
           ""s,
           "127.0.0.1:41019"s,
           "127.0.0.1:41019/x?y#z"s,
           "127.0.0.1/x"s,
           "127.0.0.1?y"s,
           "127.0.0.1#z"s,
           "127.0.0.1\\x"s,
           "x@127.0.0.1"s,
           "127.0.0.1\0"s,
           "127.0.0.1\0.evil"s,
           "127.0.0.1 "s,
           "127.0.0.1\r\nHost: x"s,
           "127.0.0.1\x7f"s,
           "127.0.0.1%2f"s,
           "127.0.0.1%00"s,
           "[127.0.0.1]"s,
           "[::1"s,
           "[::1]:80"s,
           "[::1]/x"s,
           "::1/x"s,
           "fe80::1%eth0/x"s,
           "fe80::1%"s,
           "::g"s,
       }) {
    const auto st = CheckUrlHost(host);
    ASSERT_FALSE(st) << host;
    EXPECT_EQ(st.error().Kind(), ErrorKind::kInvalidInput);
    EXPECT_TRUE(st.error().Text().starts_with("address \"")) << st.error().Text();
  }
}

}  // namespace
}  // namespace ordanix::net
