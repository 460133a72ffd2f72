/*
 * Feeds TOML text and overrides through Decode, compares the resulting record and error list, and
 * then checks the masked printout of a record. The decode tests go through decodeText, which
 * builds the Settings in memory from a string. Together they fix the precedence of defaults, file
 * values and overrides, and the conversions between types.
 */
#include <gtest/gtest.h>

#include "config/decode.h"
#include "config/print.h"

namespace ordanix::config {
namespace {

Decoded decodeText(const std::string& toml, std::map<std::string, std::string> overrides = {}) {
  Settings s;
  s.file = std::make_shared<const toml::table>(toml::parse(toml));
  s.overrides = std::move(overrides);
  // A fixed folder makes the derived defaults predictable: /opt/q/bin gives /opt/q/logs.
  s.exeDir = "/opt/q/bin";
  return Decode(s);
}

TEST(Decode, OnlyDbHostLeavesEveryOtherKeyAtItsDefault) {
  auto d = decodeText("[db]\nhost = \"db.local\"\n");
  EXPECT_TRUE(d.errors.empty());
  Config want = Defaults("/opt/q/bin");
  want.DB.Host = "db.local";
  EXPECT_EQ(d.record, want);
  EXPECT_TRUE(d.record.DB.SSL);
  EXPECT_TRUE(d.record.DB.PlainPwd);
  EXPECT_EQ(d.record.Log.Path, "/opt/q/logs");
  EXPECT_EQ(d.record.Log.ArchiveDir, "/opt/q/archivedir");
  EXPECT_EQ(d.record.Cfs.WatchTables, std::vector<std::string>{"cnas_nfs_trsf"});
}

TEST(Decode, WeakTypesAndCaseInsensitiveKeys) {
  auto d = decodeText(R"(
[API]
Port = "58086"
timeout = 7.9
[redis]
hosts = "r1.local,r2.local"
TLS = "true"
max_retries = "0x10"
[push]
urls = ["http://a", 5]
enabled = 1
[db]
user = 42
show_sql = "T"
[cfs]
tables = ""
[unknown]
x = 1
[service]
nonsense = "ignored"
)");
  EXPECT_TRUE(d.errors.empty()) << d.errors.front();
  EXPECT_EQ(d.record.Api.Port, 58086);
  // Fractions are cut off, not rounded: 7.9 gives 7.
  EXPECT_EQ(d.record.Api.Timeout, 7);
  EXPECT_EQ(d.record.Redis.Hosts, (std::vector<std::string>{"r1.local", "r2.local"}));
  EXPECT_TRUE(d.record.Redis.Tls);
  // The 0x prefix selects base 16, so "0x10" is 16.
  EXPECT_EQ(d.record.Redis.MaxRetries, 16);
  EXPECT_EQ(d.record.Push.Urls, (std::vector<std::string>{"http://a", "5"}));
  EXPECT_TRUE(d.record.Push.Enabled);
  EXPECT_EQ(d.record.DB.User, "42");
  EXPECT_TRUE(d.record.DB.ShowSQL);
  // An empty text gives an empty list, not a list of one empty name, and it replaces the default
  // table.
  EXPECT_TRUE(d.record.Cfs.WatchTables.empty());
  // Neither the unknown section nor the unknown key in a known section is an error.
  EXPECT_EQ(d.record.Service, Defaults("").Service);
}

TEST(Decode, UndecodableValuesAreLeftEmptyAndReported) {
  struct Case {
    const char* toml;
    const char* key;
  };
  // Level 200 is refused although it would fit an unsigned byte, and 40000 although it would fit
  // an unsigned 16-bit integer.
  const Case cases[] = {
      {"[api]\nport = \"abc\"", "'api.port'"},
      {"[log]\nlevel = 300", "'log.level'"},
      {"[log]\nlevel = \"200\"", "'log.level'"},
      {"[proxy]\nmax_client_num = 40000", "'proxy.max_client_num'"},
      {"[cron]\nenabled = \"maybe\"", "'cron.enabled'"},
      {"[db]\nhost = [1, 2]", "'db.host'"},
      {"[redis]\nhosts = [[1]]", "'redis.hosts'"},
  };
  for (const auto& c : cases) {
    auto d = decodeText(c.toml);
    ASSERT_EQ(d.errors.size(), 1u) << c.toml;
    EXPECT_NE(d.errors[0].find(c.key), std::string::npos) << d.errors[0];
  }
  // One bad value does not stop the decoding of its neighbours.
  auto d = decodeText("[api]\nport = \"abc\"\ntimeout = 3");
  EXPECT_EQ(d.record.Api.Port, 0);
  EXPECT_EQ(d.record.Api.Timeout, 3);
  // Cron.Enabled defaults to true, so false here shows that a bad value empties the field instead
  // of leaving the default.
  EXPECT_FALSE(decodeText("[cron]\nenabled = \"maybe\"").record.Cron.Enabled);
  EXPECT_EQ(decodeText("[db]\nhost = [1, 2]").record.DB.Host, "");
}

TEST(Decode, OverridesWinOverFileAndDefaults) {
  auto d = decodeText("[db]\npassword = \"from-file\"\n[crypt]\ndek = \"file-dek\"",
                      {{"db.password", "from-env"}, {"crypt.dek", ""}, {"material.mask", "m"}});
  EXPECT_EQ(d.record.DB.Password, "from-env");
  // An override that is present but empty still wins over "file-dek".
  EXPECT_EQ(d.record.Crypt.AesDek, "");
  EXPECT_EQ(d.record.Material.Mask, "m");
}

TEST(MaskedText, ShowsEveryFieldInOrderAndNoSecret) {
  Config c = Defaults("/x/bin");
  c.DB.Password = "db-secret";
  c.Redis.Password = "redis-secret";
  c.Material.Material0 = "s0-secret";
  c.Material.Material = "s-secret";
  c.Material.Mask = "mask-secret";
  c.Crypt.AesDek = "dek-secret";
  c.Crypt.AesKek = "kek-secret";
  c.Redis.Hosts = {"h1", "h2"};
  std::string text = MaskedText(c);
  // Each planted value contains "secret", so one search covers all seven fields.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // rfind from position 0 can only match at the start, so this pins the beginning of the text.
  EXPECT_EQ(text.rfind("{Cron:{Enabled:true StateTaskEnabled:true StateTaskInterval:9 ", 0), 0u) << text;
  EXPECT_NE(text.find(" DB:{Driver:postgres Host: Port:0 PlainPwd:true SSL:true User: Password:****** "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Hosts:[h1 h2]"), std::string::npos);
  EXPECT_NE(text.find("Crypt:{AesDek:****** AesKek:****** AesMode:OFB AesMethod:sha256}}"), std::string::npos);
  EXPECT_LT(text.find("Cron:"), text.find("Api:"));
  EXPECT_LT(text.find("Push:"), text.find("Material:"));
}

}  // namespace
}  // namespace ordanix::config
