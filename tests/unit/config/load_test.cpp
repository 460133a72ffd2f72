// Loading as the daemon does it at start, through a small program that is copied
// into a temporary installation tree (bin/, etc/), so that EXE/../etc is real.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/process.h"

namespace ordanix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "etc");
    fs::create_directories(root / "work");
    fs::copy_file(BuiltProgram("config_probe"), probe());
  }
  std::string probe() const { return root / "bin/config_probe"; }
  RunResult run(std::vector<std::string> args, std::string cwd = "") {
    args.insert(args.begin(), probe());
    RunOptions o;
    o.cwd = cwd.empty() ? root / "work" : cwd;
    return ordanix::testing::Run(args, o);
  }
  TempDir root;
};

TEST_F(LoadTest, VersionNeedsNoConfiguration) {
  for (const char* flag : {"--version", "-v"}) {
    auto r = run({flag});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Ordanix ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(", commit "), std::string::npos);
    EXPECT_NE(r.out.find(", built at "), std::string::npos);
    EXPECT_TRUE(r.out.ends_with(" \n")) << r.out;
    EXPECT_EQ(r.out.find("ready"), std::string::npos);
  }
}

TEST_F(LoadTest, BadFlagsExitTwoHelpExitsZero) {
  auto bad = run({"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("bogus"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("--conf-file"), std::string::npos) << "usage on stderr: " << bad.err;
  auto missingValue = run({"-c"});
  EXPECT_EQ(missingValue.status, 2);
  auto help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("specify the configuration file, default is /usr/quovantix/halvane/etc/vokt.toml"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("Show build info"), std::string::npos);
}

TEST_F(LoadTest, NoConfigurationAnywhere) {
  if (fs::exists("/usr/quovantix/halvane/etc/vokt.toml")) GTEST_SKIP() << "this host has an installed vokt.toml";
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  std::string etc = fs::weakly_canonical(root / "etc").string();
  EXPECT_EQ(r.err, "no such config file\nConfig File \"vokt\" Not Found in [\"/usr/quovantix/halvane/etc\" \"" + etc +
                       "\" \".\"]\n");
}

TEST_F(LoadTest, ConfFileErrors) {
  auto missing = run({"-c", root / "missing.toml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "read config error\nopen " + (root / "missing.toml") + ": no such file or directory\n");

  WriteFile(root / "bad.toml", "[db\nhost=1\n");
  auto bad = run({"--conf-file=" + (root / "bad.toml")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("read config error\nWhile parsing config: ", 0), 0u) << bad.err;
}

TEST_F(LoadTest, SearchPathAndEnvOverrides) {
  WriteFile(root / "etc/vokt.toml",
            "[db]\nhost = \"db.local\"\npassword = \"file-pwd\"\n[crypt]\ndek = \"file-dek\"\nkek = \"file-kek\"\n"
            "[material]\nmask = \"file-mask\"\n");
  WriteFile(root / "etc/.env",
            "DATABASE_PROD_PWD=\nDATABASE_ZELMAR_PWD=zelmar-pwd\nKEK_KEY='env kek'\nS_MATERIAL0=\"s0\"\n");
  // Flags may stand after the action; further positional arguments are ignored.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"status", "extra"}}) {
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string envPath = fs::weakly_canonical(root / "etc").string() + "/.env\n";
    EXPECT_NE(r.out.find(envPath), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("db.host=db.local\n"), std::string::npos);
    EXPECT_NE(r.out.find("db.password=zelmar-pwd\n"), std::string::npos);
    EXPECT_NE(r.out.find("crypt.dek=\n"), std::string::npos) << "an absent AES_DEK blanks the key";
    EXPECT_NE(r.out.find("crypt.kek=env kek\n"), std::string::npos);
    EXPECT_NE(r.out.find("material.s_0=s0\n"), std::string::npos);
    EXPECT_NE(r.out.find("material.mask=file-mask\n"), std::string::npos) << "no S_MASK keeps the file's mask";
    EXPECT_NE(r.out.find("log.path=" + fs::weakly_canonical(root / "logs").string() + "\n"), std::string::npos);
  }
  WriteFile(root / "etc/.env", "DATABASE_PROD_PWD=prod\nDATABASE_ZELMAR_PWD=zelmar\nS_MASK=env-mask\n");
  auto r = run({"start", "-c", root / "etc/vokt.toml"});
  EXPECT_NE(r.out.find("db.password=prod\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("material.mask=env-mask\n"), std::string::npos);
}

TEST_F(LoadTest, BrokenOrMissingEnvOverridesNothing) {
  WriteFile(root / "etc/vokt.toml", "[crypt]\ndek = \"file-dek\"\n");
  WriteFile(root / "etc/.env", "AES_DEK=env-dek\nthis line has no equals sign\n");
  auto r = run({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(".env line 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("crypt.dek=file-dek\n"), std::string::npos);
  EXPECT_EQ(r.out.find("this line"), std::string::npos);

  fs::remove(root / "etc/.env");
  r = run({});
  EXPECT_NE(r.out.find("/etc/.env: no such file or directory\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("crypt.dek=file-dek\n"), std::string::npos);
}

TEST_F(LoadTest, RewritingTheFileReloadsAndPrintsTheMaskedRecord) {
  const std::string conf = root / "etc/vokt.toml";
  WriteFile(conf, "[api]\nport = 1111\n[db]\npassword = \"hidden-pwd\"\n");
  RunOptions o;
  o.cwd = root / "work";
  o.env["PROBE_WAIT_SECONDS"] = "30";
  Child child({probe(), "-c", conf}, o);
  ASSERT_TRUE(child.WaitFor("ready\n", 10s)) << child.Out() << child.Err();

  WriteFile(conf, "[api]\nport = 2222\n[db]\npassword = \"hidden-pwd\"\n");
  ASSERT_TRUE(child.WaitFor("Config file changed: " + conf + "\n", 10s)) << child.Out();
  ASSERT_TRUE(child.WaitFor("Api:{Protocol:https Server:127.0.0.1 Port:2222 ", 10s)) << child.Out();
  std::string reloaded = child.Out().substr(child.Out().find("Config file changed: "));
  EXPECT_EQ(reloaded.find("hidden-pwd"), std::string::npos) << "the password is masked";
  EXPECT_NE(reloaded.find("Password:******"), std::string::npos);

  // A file that does not read keeps the settings as they were.
  size_t seen = child.Out().size();
  WriteFile(conf, "[api\nport = 3333\n");
  ASSERT_TRUE(child.WaitFor("Config file changed: ", 10s, false, seen));
  ASSERT_TRUE(child.WaitFor("Port:2222", 5s, false, seen)) << child.Out().substr(seen);
  EXPECT_EQ(child.Out().find("3333", seen), std::string::npos);

  // Removing the file ends the watch: a file written there later is not seen.
  fs::remove(conf);
  std::this_thread::sleep_for(300ms);
  child.WaitFor("never printed", 200ms);
  seen = child.Out().size();
  WriteFile(conf, "[api]\nport = 4444\n");
  EXPECT_FALSE(child.WaitFor("4444", 1500ms));
  EXPECT_EQ(child.Out().substr(seen), "");
}

TEST_F(LoadTest, ALinkedFileIsWatchedThroughItsTarget) {
  fs::create_directories(root / "real");
  const std::string target = root / "real/vokt.toml";
  const std::string link = root / "etc/vokt.toml";
  WriteFile(target, "[api]\nport = 1111\n");
  fs::create_symlink(target, link);
  RunOptions o;
  o.cwd = root / "work";
  o.env["PROBE_WAIT_SECONDS"] = "30";
  Child child({probe(), "-c", link}, o);
  ASSERT_TRUE(child.WaitFor("ready\n", 10s)) << child.Err();

  WriteFile(target, "[api]\nport = 5555\n");
  ASSERT_TRUE(child.WaitFor("Port:5555 ", 10s)) << child.Out();

  // Re-pointing the link at another file is a change too.
  WriteFile(root / "real/other.toml", "[api]\nport = 6666\n");
  fs::create_symlink(root / "real/other.toml", root / "etc/next");
  fs::rename(root / "etc/next", link);
  ASSERT_TRUE(child.WaitFor("Port:6666 ", 10s)) << child.Out();
}

}  // namespace
}  // namespace ordanix::testing
