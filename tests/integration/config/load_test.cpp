// Loading as the daemon does it at start, through a small program that is copied
// into a temporary installation tree (bin/, etc/), so that EXE/../etc is real.
#include <gtest/gtest.h>
#include <sys/stat.h>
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
  auto two = run({"--bogus", "-x", "status"});
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.err.rfind("The following arguments were not expected: --bogus -x\n", 0), 0u) << two.err;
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

// Each key not used as written gets one warning naming it and why, on standard
// output and through the notice hook (the daemon's log); the fallbacks stay.
TEST_F(LoadTest, KeysNotUsedAsWrittenAreWarnedAboutOneByOne) {
  const std::string conf = root / "etc/vokt.toml";
  WriteFile(conf,
            "prot = 1\n"
            "[nosuch]\na = 1\n"
            "[service]\nport = \"abc\"\nprot = 2\n"
            "[API]\nPort = 70000\n"
            "[log]\nlevel = 9\n"
            "[redis]\npassword = [\"hidden-pwd\"]\n"
            "[db]\nport = 5432\n");
  auto r = run({"-c", conf});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string warn = "notice: warn|configuration key not used as written|";
  struct Case {
    std::string key, problem;
  } cases[] = {
      {"prot", "unknown key outside any section; it is ignored"},
      {"nosuch", "unknown section; it is ignored"},
      {"service.prot", "unknown key; it is ignored"},
      {"redis.password", "the value ****** is not a text; ****** is used instead"},
      {"service.port", "the value \"abc\" is not an integer; 0 is used instead"},
      {"api.port", "70000 is not a port (1 to 65535); it is used as given"},
      {"log.level", "9 is not a log level (0 to 6); no entry is written to ordanix.log"},
      {"db.host", "is not set: the database driver falls back to its default host (for PostgreSQL, the local socket)"},
  };
  size_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_NE(r.out.find("config warning: " + c.key + ": " + c.problem + "\n"), std::string::npos) << r.out;
    const auto at = r.out.find(warn + "key=" + c.key + "|problem=" + c.problem + "|path=" + conf + "\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_GT(at, last) << "in file order, then conversions, ranges and db.host";
    last = at;
  }
  EXPECT_EQ(r.out.find("hidden-pwd"), std::string::npos);
  // The fallbacks stay: a value that does not convert is left empty.
  EXPECT_NE(r.out.find("service.port=0\n"), std::string::npos);
  EXPECT_NE(r.out.find("log.level=9\n"), std::string::npos);
  EXPECT_NE(r.out.find("api.port=70000\n"), std::string::npos);
  EXPECT_EQ(r.out.find("key=db.port|"), std::string::npos) << "5432 is a port";

  // A file that says nothing wrong gets no warning.
  WriteFile(conf, "[db]\nhost = \"db.local\"\nport = 5432\n");
  auto clean = run({"-c", conf});
  EXPECT_EQ(clean.out.find("config warning"), std::string::npos) << clean.out;
  EXPECT_EQ(clean.out.find("notice: "), std::string::npos) << clean.out;
}

// A reload that takes effect is logged with the keys that changed, secrets
// masked; the key warnings come again on every reload.
TEST_F(LoadTest, AReloadTellsTheKeysThatChangedAndWarnsAgain) {
  const std::string conf = root / "etc/vokt.toml";
  const std::string base = "[db]\nhost = \"db.local\"\nport = 5432\n";
  WriteFile(conf, base + "password = \"old-pwd\"\n[api]\nport = 1111\n");
  RunOptions o;
  o.cwd = root / "work";
  o.env["PROBE_WAIT_SECONDS"] = "30";
  Child child({probe(), "-c", conf}, o);
  ASSERT_TRUE(child.WaitFor("ready\n", 10s)) << child.Out() << child.Err();
  EXPECT_EQ(child.Out().find("notice: "), std::string::npos) << child.Out();

  size_t seen = child.Out().size();
  WriteFile(conf, base + "password = \"new-pwd\"\n[api]\nport = 2222\nprot = 3\n");
  ASSERT_TRUE(child.WaitFor("notice: info|configuration reloaded|path=" + conf +
                                "|changed=api.port=2222 db.password=******\n",
                            10s, false, seen))
      << child.Out().substr(seen);
  const std::string after = child.Out().substr(seen);
  EXPECT_NE(after.find("notice: warn|configuration key not used as written|key=api.prot|problem=unknown key; it is "
                       "ignored|path=" + conf + "\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find("new-pwd"), std::string::npos);
  EXPECT_LT(after.find("key=api.prot"), after.find("configuration reloaded")) << "warnings first";

  // A value that does not convert refuses the reload: no "reloaded", and the
  // warning says the settings stay.
  seen = child.Out().size();
  WriteFile(conf, base + "password = \"new-pwd\"\n[api]\nport = \"lots\"\n");
  ASSERT_TRUE(child.WaitFor("key=api.port|problem=the value \"lots\" is not an integer; the reload is refused and the "
                            "current settings stay|path=" + conf + "\n",
                            10s, false, seen))
      << child.Out().substr(seen);
  child.WaitFor("never printed", 300ms);
  EXPECT_EQ(child.Out().find("configuration reloaded", seen), std::string::npos) << child.Out().substr(seen);

  // Saved again unchanged: reloaded, nothing changed.
  seen = child.Out().size();
  WriteFile(conf, base + "password = \"new-pwd\"\n[api]\nport = 2222\n");
  ASSERT_TRUE(child.WaitFor("notice: info|configuration reloaded|path=" + conf + "|changed=none\n", 10s, false, seen))
      << child.Out().substr(seen);
}

// Anything but a regular file is a read error: a directory once ran on all
// defaults, a FIFO blocked start-up.
TEST_F(LoadTest, TheConfigurationFileMustBeARegularFile) {
  const std::string dir = root / "etc/dir.toml";
  const std::string fifo = root / "etc/fifo.toml";
  fs::create_directories(dir);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {dir, "read " + dir + ": is a directory"},
      {fifo, "read " + fifo + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run({"-c", c.path});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "read config error\n" + c.why + "\n");
    EXPECT_EQ(r.out.find("ready"), std::string::npos);
  }
}

TEST_F(LoadTest, AnEnvFileThatIsNoRegularFileOverridesNothing) {
  WriteFile(root / "etc/vokt.toml", "[crypt]\ndek = \"file-dek\"\n[db]\npassword = \"file-pwd\"\n");
  const std::string env = fs::weakly_canonical(root / "etc").string() + "/.env";
  struct Case {
    const char* name;
    void (*make)(const std::string&);
    std::string why;
  } cases[] = {
      {"directory", [](const std::string& p) { fs::create_directories(p); }, "read " + env + ": is a directory"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "read " + env + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(env);
    c.make(env);
    auto r = run({});
    EXPECT_FALSE(r.timedOut);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(env + "\n" + c.why + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("crypt.dek=file-dek\n"), std::string::npos) << "the secrets are not blanked";
    EXPECT_NE(r.out.find("db.password=file-pwd\n"), std::string::npos);
  }
}

// A header nested 30,800 levels deep overflowed toml++'s stack (exit 139).
std::string deepHeader() {
  std::string h = "[a";
  for (int i = 1; i < 30800; ++i) h += ".a";
  return h + "]\nx = 1\n";
}
const std::string kTooDeep = "While parsing config: nesting deeper than 128 levels at line 1, column 258";

TEST_F(LoadTest, ParseErrorsAtStart) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // the whole of standard error
  } cases[] = {
      {"deep header", deepHeader(), "read config error\n" + kTooDeep + "\n"},
      // An unquoted 23-digit s_0 was echoed whole.
      {"secret excerpt", "[material]\ns_0 = 12345678901234567890123\n",
       "read config error\nWhile parsing config: Error while parsing decimal integer: '******' is not representable "
       "in 64 bits at line 2, column 30\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(root / "etc/vokt.toml", c.text);
    auto r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// A reload that cannot use the file keeps the settings, prints as before, and
// tells the warning hook what failed, where, without secret values.
TEST_F(LoadTest, AFailedReloadKeepsTheSettingsAndWarnsTheHook) {
  const std::string conf = root / "etc/vokt.toml";
  WriteFile(conf, "[api]\nport = 2222\n");
  RunOptions o;
  o.cwd = root / "work";
  o.env["PROBE_WAIT_SECONDS"] = "60";
  Child child({probe(), "-c", conf}, o);
  ASSERT_TRUE(child.WaitFor("ready\n", 10s)) << child.Out() << child.Err();

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "read " + conf + ": the file is empty"},
      {"blank", " \n\n", "read " + conf + ": the file is empty"},
      {"deep header", deepHeader(), kTooDeep},
      {"secret excerpt", "[db]\nPassword = 98765432109876543210987\n",
       "While parsing config: Error while parsing decimal integer: '******' is not representable in 64 bits at "
       "line 2, column 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t seen = child.Out().size();
    WriteFile(conf, c.text);
    ASSERT_TRUE(child.WaitFor("hook: configuration reload failed|" + conf + "|" + c.error + "\n", 10s, false, seen))
        << child.Out().substr(seen);
    // The reload still runs on the settings as they were.
    ASSERT_TRUE(child.WaitFor("Port:2222 ", 10s, false, seen)) << child.Out().substr(seen);
    EXPECT_EQ(child.Out().find("98765432109876543210987", seen), std::string::npos);
  }
  size_t seen = child.Out().size();
  WriteFile(conf, "[api]\nport = 3333\n");
  ASSERT_TRUE(child.WaitFor("Port:3333 ", 10s, false, seen)) << child.Out().substr(seen);
  EXPECT_EQ(child.Out().find("hook:", seen), std::string::npos);
  EXPECT_EQ(child.Wait(0ms), -1) << "still running";
}

// Passwords decrypted with an empty salt are wrong text: a reload that cannot read
// the key file keeps the record it has.
TEST_F(LoadTest, AReloadWithoutTheKeyFileKeepsTheRecord) {
  const std::string conf = root / "etc/vokt.toml";
  const std::string keyFile = fs::weakly_canonical(root / "etc").string() + "/.cc";
  const std::string material = "[material]\nmask = \"" + std::string(32, 'm') + "\"\n[redis]\npassword = \"c2VjcmV0\"\n";
  WriteFile(keyFile, "salt\n");
  WriteFile(conf, "[api]\nport = 2222\n" + material);
  RunOptions o;
  o.cwd = root / "work";
  o.env["PROBE_WAIT_SECONDS"] = "60";
  Child child({probe(), "-c", conf}, o);
  ASSERT_TRUE(child.WaitFor("ready\n", 10s)) << child.Out() << child.Err();

  fs::remove(keyFile);
  size_t seen = child.Out().size();
  WriteFile(conf, "[api]\nport = 3333\n" + material);
  const std::string why = "open " + keyFile + ": No such file or directory";
  ASSERT_TRUE(child.WaitFor("hook: configuration reload failed|" + keyFile +
                                "|the key file does not read, the current record stays: " + why + "\n",
                            10s, false, seen))
      << child.Out().substr(seen);
  EXPECT_NE(child.Out().find("load key err: " + why + " \n", seen), std::string::npos);
  EXPECT_EQ(child.Out().find("Port:3333", seen), std::string::npos) << "not published";

  WriteFile(keyFile, "salt\n");
  seen = child.Out().size();
  WriteFile(conf, "[api]\nport = 4444\n" + material);
  ASSERT_TRUE(child.WaitFor("Port:4444 ", 10s, false, seen)) << child.Out().substr(seen);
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
