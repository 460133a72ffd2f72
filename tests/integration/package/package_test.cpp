// The Debian package: built from this build tree with cpack, extracted into an
// empty root, and checked with the system's own packaging tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace ordanix::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTree = "usr/quovantix/halvane";
// Keys with no built-in value: never given a value by the package.
const std::set<std::string> kSecretKeys = {"db.password", "redis.password", "material.s_0",
                                           "material.s",  "material.mask",  "crypt.dek",
                                           "crypt.kek"};

bool OnCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// The program `name` on PATH (or in /sbin, /usr/sbin), "" when there is none.
std::string Which(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = std::string(env ? env : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool HaveTool(const std::string& name) { return !Which(name).empty(); }

// Runs argv, its program looked up on PATH.
RunResult RunTool(std::vector<std::string> argv, const RunOptions& o = {}) {
  const std::string exe = Which(argv[0]);
  if (exe.empty()) {
    ADD_FAILURE() << argv[0] << " not found";
    return {};
  }
  argv[0] = exe;
  return testing::Run(argv, o);
}

#define NEED_TOOL(name)                                                       \
  do {                                                                        \
    if (!HaveTool(name)) {                                                    \
      if (OnCi()) FAIL() << name << " is missing (scripts/install-deps.sh)";  \
      GTEST_SKIP() << name << " is missing (scripts/install-deps.sh)";        \
    }                                                                         \
  } while (0)

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

RunResult MustRun(const std::vector<std::string>& argv, RunOptions o = {}) {
  o.timeout = std::chrono::seconds(120);
  RunResult r = RunTool(argv, o);
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
  return r;
}

// The one .deb in `dir`, "" when there is none (or no such directory).
std::string FindDeb(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".deb") return e.path().string();
  return "";
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED_TOOL("dpkg-deb");
    NEED_TOOL("dpkg-shlibdeps");
    // CTest builds the package once (PackageBuild); a test run on its own uses that
    // package when there is one and builds its own otherwise.
    fs::path out = ORDANIX_DEB_DIR;
    std::string how = "built by PackageBuild";
    if (FindDeb(out).empty()) {
      out = dir_ / "out";
      RunResult built = MustRun({ORDANIX_CPACK, "-G", "DEB", "--config", ORDANIX_CPACK_CONFIG, "-B", out});
      ASSERT_EQ(built.status, 0);
      how = built.out;
    }
    deb_ = FindDeb(out);
    ASSERT_FALSE(deb_.empty()) << "no .deb in " << out << ": " << how;
    fs::create_directories(dir_ / "root");
    // The program knows itself by its resolved path.
    root_ = fs::canonical(dir_ / "root").string();
    ASSERT_EQ(MustRun({"dpkg-deb", "-x", deb_, root_}).status, 0);
  }

  std::string Tree(const std::string& rel = "") const { return root_ + "/" + kTree + (rel.empty() ? "" : "/" + rel); }
  std::string Field(const std::string& name) const {
    std::string v = MustRun({"dpkg-deb", "-f", deb_, name}).out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  TempDir dir_;
  std::string deb_;
  std::string root_;
};

// Every path below the root: "d " for a directory, "x " for an executable file,
// "f " for another regular file; anything else (a link, a device) shows as "? ".
std::set<std::string> Listing(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto st = e.symlink_status();
    // Lexically: fs::relative would resolve the links to the programs.
    std::string rel = e.path().lexically_relative(root).string();
    if (fs::is_directory(st)) out.insert("d " + rel);
    else if (fs::is_regular_file(st))
      out.insert(((st.permissions() & fs::perms::owner_exec) != fs::perms::none ? "x " : "f ") + rel);
    else out.insert("? " + rel);
  }
  return out;
}

TEST_F(PackageTest, ExtractsToExactlyTheInstallLayout) {
  const std::set<std::string> expected = {
      "d usr", "d usr/quovantix", "d usr/quovantix/halvane",
      "d usr/quovantix/halvane/bin", "x usr/quovantix/halvane/bin/ordanix", "x usr/quovantix/halvane/bin/dbknob",
      "x usr/quovantix/halvane/bin/ordanix-passwd",
      "d usr/quovantix/halvane/lib", "f usr/quovantix/halvane/lib/libordanix_daemon.so",
      "d usr/quovantix/halvane/etc", "f usr/quovantix/halvane/etc/ordanix-alerts.yml", "f usr/quovantix/halvane/etc/vokt.toml",
      "d usr/quovantix/halvane/logs", "d usr/quovantix/halvane/archivedir",
      "d usr/share", "d usr/share/man", "d usr/share/man/man1", "f usr/share/man/man1/dbknob.1.gz",
      "d usr/share/man/man8", "f usr/share/man/man8/ordanix.8.gz", "f usr/share/man/man8/ordanix-passwd.8.gz",
      "d usr/share/man/man5", "f usr/share/man/man5/vokt.toml.5.gz",
      "d usr/share/man/man7", "f usr/share/man/man7/ordanix-api.7.gz",
      "d usr/share/doc", "d usr/share/doc/ordanix", "f usr/share/doc/ordanix/copyright",
      "f usr/share/doc/ordanix/changelog.Debian.gz",
      "d usr/share/lintian", "d usr/share/lintian/overrides", "f usr/share/lintian/overrides/ordanix",
      "d usr/sbin", "? usr/sbin/ordanix", "d usr/bin", "? usr/bin/dbknob",
  };
  EXPECT_EQ(Listing(root_), expected);
  // On PATH where their man sections say: relative links into the tree.
  for (const auto& [link, target] : {std::pair{"usr/sbin/ordanix", "../quovantix/halvane/bin/ordanix"},
                                     std::pair{"usr/bin/dbknob", "../quovantix/halvane/bin/dbknob"}}) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(root_ + "/" + link, ec).string(), target) << link << " " << ec.message();
    EXPECT_TRUE(fs::is_regular_file(root_ + "/" + link)) << link << " does not lead to the program";
  }

  // Operators put secrets into the configuration: not readable by everyone.
  struct stat st{};
  ASSERT_EQ(::stat(Tree("etc/vokt.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // The configuration is the one conffile, so upgrades keep the operator's edits.
  TempDir control;
  ASSERT_EQ(MustRun({"dpkg-deb", "-e", deb_, control.Path()}).status, 0);
  EXPECT_EQ(ReadFile(control / "conffiles"), std::string("/") + kTree + "/etc/vokt.toml\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat sst{};
    ASSERT_EQ(::stat((control / script).c_str(), &sst), 0) << script;
    EXPECT_EQ(sst.st_mode & 0777, 0755u) << script;
    EXPECT_EQ(MustRun({"sh", "-n", control / script}).status, 0) << script;
  }

  // Debug information is not shipped.
  for (const char* elf : {"bin/ordanix", "bin/ordanix-passwd", "bin/dbknob", "lib/libordanix_daemon.so"}) {
    RunResult sections = MustRun({"readelf", "-S", "--wide", Tree(elf)});
    EXPECT_EQ(sections.out.find(".debug_"), std::string::npos) << elf;
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << elf;
  }

  // The documentation files are gzip'd, and the changelog is of this version.
  for (const char* gz : {"usr/share/man/man1/dbknob.1.gz", "usr/share/man/man8/ordanix.8.gz",
                         "usr/share/man/man8/ordanix-passwd.8.gz", "usr/share/man/man5/vokt.toml.5.gz",
                         "usr/share/man/man7/ordanix-api.7.gz",
                         "usr/share/doc/ordanix/changelog.Debian.gz"})
    EXPECT_EQ(MustRun({"gzip", "-t", root_ + "/" + gz}).status, 0) << gz;
  EXPECT_EQ(Field("Version"), ORDANIX_PACKAGE_VERSION);
  RunResult changelog = MustRun({"gzip", "-dc", root_ + "/usr/share/doc/ordanix/changelog.Debian.gz"});
  EXPECT_EQ(changelog.out.rfind("ordanix (" ORDANIX_PACKAGE_VERSION ") ", 0), 0u) << changelog.out;
}

TEST_F(PackageTest, ShipsNoInstallationSecret) {
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    const std::string name = e.path().filename().string();
    EXPECT_NE(name, ".cc") << e.path();
    EXPECT_NE(name, ".env") << e.path();
  }
  // Every secret key is present only as a commented-out empty entry.
  std::string section;
  std::set<std::string> seen;
  static const std::regex entry(R"(^(#?)([a-z0-9_]+) = (.*)$)");
  for (const auto& line : Lines(ReadFile(Tree("etc/vokt.toml")))) {
    std::smatch m;
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') section = line.substr(1, line.size() - 2);
    if (!std::regex_match(line, m, entry)) continue;
    const std::string key = section + "." + m[2].str();
    if (!kSecretKeys.count(key)) continue;
    seen.insert(key);
    EXPECT_EQ(m[1].str(), "#") << line;
    EXPECT_EQ(m[3].str(), "\"\"") << line;
  }
  EXPECT_EQ(seen, kSecretKeys);
}

TEST_F(PackageTest, DeclaresTheLibrariesItLinks) {
  const std::string depends = Field("Depends");
  std::set<std::string> declared;
  static const std::regex name(R"(([a-z0-9][a-z0-9+.-]+)(?: \([^)]*\))?(?:, |$))");
  for (auto it = std::sregex_iterator(depends.begin(), depends.end(), name); it != std::sregex_iterator(); ++it)
    declared.insert((*it)[1].str());
  ASSERT_FALSE(declared.empty()) << depends;

  // Each shared library the packaged programs need comes from a declared package.
  std::set<std::string> needed;
  for (const char* elf : {"bin/ordanix", "bin/ordanix-passwd", "bin/dbknob", "lib/libordanix_daemon.so"}) {
    static const std::regex lib(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    const std::string out = MustRun({"readelf", "-d", Tree(elf)}).out;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), lib); it != std::sregex_iterator(); ++it)
      needed.insert((*it)[1].str());
  }
  ASSERT_TRUE(needed.count("libc.so.6"));
  const std::string cache = MustRun({"ldconfig", "-p"}).out;
  for (const auto& so : needed) {
    const std::regex row("^\\s*" + std::regex_replace(so, std::regex(R"([.+])"), R"(\$&)") +
                         R"( \([^)]*x86-64[^)]*\) => (\S+))");
    std::string path;
    for (const auto& line : Lines(cache)) {
      std::smatch m;
      if (std::regex_search(line, m, row)) path = m[1].str();
    }
    ASSERT_FALSE(path.empty()) << so << " is not in the linker's cache";
    // The merged /usr: dpkg knows a library under one of its two names.
    std::string owner;
    for (const std::string& p : {path, "/usr" + path, fs::canonical(path).string()}) {
      RunResult r = RunTool({"dpkg", "-S", p});
      if (r.status == 0) {
        owner = r.out.substr(0, r.out.find_first_of(":,"));
        break;
      }
    }
    ASSERT_FALSE(owner.empty()) << "no package owns " << path;
    EXPECT_TRUE(declared.count(owner)) << so << " comes from " << owner << ", not in Depends: " << depends;
  }
}

// "section.key=value" lines of the probe's dump, in order.
std::vector<std::string> Dump(const RunResult& r) {
  std::vector<std::string> keys;
  static const std::regex row(R"(^[a-z_]+\.[a-z0-9_]+=.*$)");
  for (const auto& line : Lines(r.out))
    if (std::regex_match(line, row)) keys.push_back(line);
  return keys;
}

TEST_F(PackageTest, ExampleConfigurationLoadsToExactlyTheDefaults) {
  // The probe in a tree of its own: its .env (none) and log defaults follow it.
  TempDir tree;
  fs::create_directories(tree / "bin");
  fs::copy_file(ORDANIX_PACKAGE_PROBE, tree / "bin/probe");
  ::chmod((tree / "bin/probe").c_str(), 0755);
  WriteFile(tree / "empty.toml", "");
  const RunResult example = MustRun({tree / "bin/probe", "-c", Tree("etc/vokt.toml")});
  const RunResult defaults = MustRun({tree / "bin/probe", "-c", tree / "empty.toml"});
  ASSERT_NE(example.out.find("ready"), std::string::npos) << example.out << example.err;
  const auto got = Dump(example);
  ASSERT_NE(std::find(got.begin(), got.end(), "cron.enabled=true"), got.end()) << example.out;
  EXPECT_EQ(got, Dump(defaults));

  // Every key the loader knows is in the example once, after a comment line; only
  // the secrets and the paths that follow the executable are commented out.
  std::map<std::string, std::string> dflt;
  for (const auto& row : got) dflt[row.substr(0, row.find('='))] = row.substr(row.find('=') + 1);
  std::map<std::string, int> listed;
  std::string section, previous;
  static const std::regex entry(R"(^(#?)([a-z0-9_]+) = \"?(.*?)\"?$)");
  for (const auto& line : Lines(ReadFile(Tree("etc/vokt.toml")))) {
    std::smatch m;
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') section = line.substr(1, line.size() - 2);
    if (std::regex_match(line, m, entry)) {
      const std::string key = section + "." + m[2].str();
      ++listed[key];
      EXPECT_EQ(previous.rfind("# ", 0), 0u) << key << " has no comment line";
      if (m[1].str() == "#" && !kSecretKeys.count(key)) {
        // Shown as installed; the loader's default is the same path beside its own bin.
        const std::string probeRoot = fs::canonical(tree.Path()).string();
        ASSERT_TRUE(dflt.count(key)) << key;
        EXPECT_EQ(dflt[key].rfind(probeRoot + "/", 0), 0u) << key << "=" << dflt[key];
        EXPECT_EQ("/usr/quovantix/halvane" + dflt[key].substr(probeRoot.size()), m[3].str()) << key;
      }
    }
    previous = line;
  }
  for (const auto& [key, value] : dflt) EXPECT_EQ(listed[key], 1) << key;
  EXPECT_EQ(listed.size(), dflt.size());
  for (const auto& key : kSecretKeys) EXPECT_EQ(dflt[key], "") << key;
}

TEST_F(PackageTest, LintianFindsNoError) {
  NEED_TOOL("lintian");
  RunOptions o;
  o.timeout = std::chrono::seconds(240);
  RunResult r = RunTool({"lintian", "--tag-display-limit", "0", "--fail-on", "error", deb_}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& line : Lines(r.out)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  // The overrides stay the two that the conffile below /usr needs.
  RunResult overridden = RunTool({"lintian", "--show-overrides", deb_}, o);
  std::set<std::string> tags;
  for (const auto& line : Lines(overridden.out))
    if (line.rfind("O: ", 0) == 0) tags.insert(line);
  EXPECT_EQ(tags, (std::set<std::string>{
                      "O: ordanix: file-in-usr-marked-as-conffile usr/quovantix/halvane/etc/vokt.toml [conffiles:1]",
                      "O: ordanix: non-etc-file-marked-as-conffile usr/quovantix/halvane/etc/vokt.toml [conffiles:1]"}));
}

TEST_F(PackageTest, InstalledUnitFilePassesSystemdVerify) {
  NEED_TOOL("systemd-analyze");
  if (fs::exists("/usr/quovantix/halvane/etc/vokt.toml"))
    GTEST_SKIP() << "this host has an installation, whose configuration the program would read";
  // The packaged program writes its unit through the install tests' seams.
  fs::create_directories(dir_ / "units");
  fs::create_directories(dir_ / "work");
  const char* src = std::getenv("ORDANIX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  fs::copy_file(std::string(src) + "/tests/integration/shell/fake_systemctl.sh", dir_ / "fake-systemctl");
  ::chmod((dir_ / "fake-systemctl").c_str(), 0755);
  RunOptions o;
  o.cwd = dir_ / "work";
  o.unsetEnv = {"INVOCATION_ID"};
  o.env["ORDANIX_TEST_UNIT_DIR"] = dir_ / "units";
  o.env["ORDANIX_TEST_SYSTEMCTL"] = dir_ / "fake-systemctl";
  ASSERT_EQ(MustRun({Tree("bin/ordanix"), "install"}, o).status, 0);
  const std::string unit = ReadFile(dir_ / "units/ZQ-ordanix.service");
  ASSERT_NE(unit.find("\nExecStart=" + Tree("bin/ordanix") + "\n"), std::string::npos) << unit;

  // As written, for the program where it was extracted.
  RunResult verify = RunTool({"systemd-analyze", "verify", dir_ / "units/ZQ-ordanix.service"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err, "");

  // As at its installed place: a root holding the host's units and the package.
  const std::string sysroot = dir_ / "sysroot";
  fs::create_directories(sysroot + "/usr/lib/systemd");
  fs::create_directories(sysroot + "/etc/systemd/system");
  fs::copy("/usr/lib/systemd/system", sysroot + "/usr/lib/systemd/system", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy(root_ + "/usr/quovantix", sysroot + "/usr/quovantix", fs::copy_options::recursive);
  std::string installed = unit;
  for (size_t at; (at = installed.find(root_)) != std::string::npos;) installed.erase(at, root_.size());
  WriteFile(sysroot + "/etc/systemd/system/ZQ-ordanix.service", installed);
  ASSERT_NE(installed.find("\nExecStart=/usr/quovantix/halvane/bin/ordanix\n"), std::string::npos) << installed;
  verify = RunTool({"systemd-analyze", "verify", "--root=" + sysroot, "/etc/systemd/system/ZQ-ordanix.service"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err, "");
}

TEST_F(PackageTest, InstallInScratchRootKeepsTheOperatorsConfiguration) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg needs root";
  // dpkg into an empty root of its own; the libraries are the host's, not the root's.
  const std::string sys = dir_ / "sys";
  fs::create_directories(sys + "/var/lib/dpkg/info");
  fs::create_directories(sys + "/var/lib/dpkg/updates");
  WriteFile(sys + "/var/lib/dpkg/status", "");
  // The root has no shell to chroot into: the scripts run here, with DPKG_ROOT set,
  // and must act on that root only (they never call systemctl then).
  const std::vector<std::string> dpkg = {"dpkg", "--root=" + sys, "--force-depends", "--force-script-chrootless",
                                         "--log=/dev/null"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> argv = dpkg;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  ASSERT_EQ(MustRun(with({"-i", deb_})).status, 0);
  // Nothing besides the package's files and dpkg's own records.
  std::set<std::string> installed = Listing(sys);
  std::erase_if(installed, [](const std::string& e) { return e.substr(2).rfind("var", 0) == 0; });
  EXPECT_EQ(installed, Listing(root_));

  const std::string conf = sys + "/" + kTree + "/etc/vokt.toml";
  const std::string edited = ReadFile(conf) + "\n[db]\nhost = \"db.example\"\n";
  WriteFile(conf, edited, 0640);
  // Again over itself, as an upgrade does: the edit stays, without a question
  // (standard input is closed, so a prompt would fail the run).
  ASSERT_EQ(MustRun(with({"-i", deb_})).status, 0);
  EXPECT_EQ(ReadFile(conf), edited);
  // Removal keeps the conffile, purge takes it away.
  ASSERT_EQ(MustRun(with({"-r", "ordanix"})).status, 0);
  EXPECT_FALSE(fs::exists(sys + "/" + kTree + "/bin/ordanix"));
  EXPECT_EQ(ReadFile(conf), edited);
  // Purge also takes what the daemon and `ordanix install` made in that root.
  fs::create_directories(sys + "/etc/systemd/system/multi-user.target.wants");
  WriteFile(sys + "/etc/systemd/system/ZQ-ordanix.service", "[Unit]\n");
  fs::create_symlink("../ZQ-ordanix.service", sys + "/etc/systemd/system/multi-user.target.wants/ZQ-ordanix.service");
  WriteFile(sys + "/" + kTree + "/logs/ordanix.log", "{}\n");
  ASSERT_EQ(MustRun(with({"-P", "ordanix"})).status, 0);
  EXPECT_FALSE(fs::exists(conf));
  EXPECT_FALSE(fs::exists(sys + "/usr/quovantix")) << "the tree outlived the purge";
  EXPECT_FALSE(fs::exists(sys + "/etc/systemd/system/ZQ-ordanix.service"));
  EXPECT_FALSE(fs::is_symlink(sys + "/etc/systemd/system/multi-user.target.wants/ZQ-ordanix.service"));
  EXPECT_TRUE(fs::is_directory(sys + "/etc/systemd/system/multi-user.target.wants"));
}

}  // namespace
}  // namespace ordanix::testing
