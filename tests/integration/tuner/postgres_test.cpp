// dbknob against a real cluster: initdb, tune, start the server on the tuned
// file and read every setting back; restore and start again.
#include <glob.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "dbknob_runner.h"
#include "tuner/pg_version.h"
#include "tuner/recommend.h"
#include "tuner/units.h"

namespace ordanix::tuner::testing {
namespace {

namespace fs = std::filesystem;

// The newest installed server's bin directory, or "".
std::string FindPostgresBin() {
  // Zeroed first, so that globfree below is harmless even when glob finds nothing.
  glob_t g{};
  std::string best;
  double best_version = -1;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      fs::path bin = fs::path(g.gl_pathv[i]).parent_path();
      // For /usr/lib/postgresql/15/bin/initdb, bin is the 15/bin directory and its parent's name
      // gives 15. Comparing numbers matters: as text, 9.6 would sort after 15.
      double v = std::atof(bin.parent_path().filename().c_str());
      // An installation with initdb but without the server or pg_config cannot serve these tests,
      // so a complete older one is preferred to it.
      if (v > best_version && fs::exists(bin / "postgres") && fs::exists(bin / "pg_config")) {
        best_version = v;
        best = bin;
      }
    }
  }
  ::globfree(&g);
  return best;
}

// psql ends its output with a newline, which would spoil the exact comparisons in the tests.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Gives each test a fresh cluster owned by nobody, with the server stopped. Server tools run as
// that user because initdb and the server refuse to run as root, while dbknob itself runs as root;
// that is why ownership needs checking after each change.
class DbknobPostgresCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = FindPostgresBin();
    if (bin_.empty()) {
      // In CI a missing server must show up as a failure, as a skipped test would be easy to
      // overlook.
      if (InCi()) FAIL() << "PostgreSQL server binaries not found under /usr/lib/postgresql";
      GTEST_SKIP() << "PostgreSQL server binaries not found under /usr/lib/postgresql";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as an unprivileged user";
    passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = dir_.path() + "/pg";
    ASSERT_TRUE(fs::create_directory(home_));
    // initdb has to create the data directory below home_, so home_ must belong to nobody. The
    // socket and the server log are placed there too.
    ASSERT_EQ(::chown(home_.c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
    data_ = home_ + "/data";
    conf_ = data_ + "/postgresql.conf";
    Outcome init = RunProgram(bin_ + "/initdb", {.args = {"-D", data_, "-U", "postgres", "-A", "trust", "--no-sync",
                                                          "-E", "UTF8", "--locale=C"},
                                                 .user = "nobody"});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    // The file exactly as initdb wrote it, and its owner and mode just below, are the baseline for
    // the later comparisons. They must be taken before dbknob runs.
    original_ = ReadFile(conf_);
    ASSERT_FALSE(original_.empty());
    ASSERT_EQ(::stat(conf_.c_str(), &initial_), 0);
  }

  void TearDown() override {
    // Runs after a failed assertion as well, so no server outlives its test. The immediate mode
    // skips a clean shutdown, which is enough for a cluster about to be deleted; dir_ removes the
    // files only after this returns.
    if (started_) RunProgram(bin_ + "/pg_ctl", {.args = {"-D", data_, "-m", "immediate", "stop"}, .user = "nobody"});
  }

  // The empty listen_addresses turns TCP off. Port 5432 then merely names the socket file inside
  // home_, so another server on the same port does not get in the way. With -w, pg_ctl returns
  // once the server accepts connections or 60 seconds have passed.
  void Start() {
    std::string options = "-c listen_addresses='' -k " + home_ + " -p 5432";
    Outcome o = RunProgram(bin_ + "/pg_ctl", {.args = {"-D", data_, "-w", "-t", "60", "-l", home_ + "/server.log",
                                                       "-o", options, "start"},
                                              .user = "nobody"});
    ASSERT_EQ(o.status, 0) << o.out << o.err << ReadFile(home_ + "/server.log");
    // Set only after a successful start, so TearDown does not try to stop a server that never came
    // up.
    started_ = true;
  }

  void Stop() {
    Outcome o = RunProgram(bin_ + "/pg_ctl", {.args = {"-D", data_, "-w", "-m", "fast", "stop"}, .user = "nobody"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    started_ = false;
  }

  // -X ignores any psqlrc, and -A with -t drops alignment and headers, leaving the bare value. The
  // host is a directory, which makes psql use the socket there.
  std::string Query(const std::string& sql) {
    Outcome o = RunProgram(bin_ + "/psql", {.args = {"-X", "-A", "-t", "-h", home_, "-p", "5432", "-U", "postgres",
                                                     "-d", "postgres", "-c", sql},
                                            .user = "nobody"});
    EXPECT_EQ(o.status, 0) << sql << ": " << o.err;
    return Trim(o.out);
  }

  // Root writing a new file would normally make it root's, and the server could then not read it.
  // The fixed checks for uid_ and 0600 guard against a baseline that was wrong to begin with.
  void ExpectOwnerAndModeKept() {
    struct stat st;
    ASSERT_EQ(::stat(conf_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, initial_.st_uid);
    EXPECT_EQ(st.st_gid, initial_.st_gid);
    EXPECT_EQ(st.st_mode & 07777, initial_.st_mode & 07777);
    EXPECT_EQ(st.st_uid, uid_);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  TempDir dir_;
  std::string bin_, home_, data_, conf_, original_;
  struct stat initial_ {};
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool started_ = false;
};

// Compares three things: what dbknob wrote, what Recommend computes for the same inputs, and what
// the running server reports.
TEST_F(DbknobPostgresCluster, ServerStartsOnTheTunedFileWithTheRecommendedValues) {
  // Run as root, with the version found through this server's pg_config.
  Outcome tuned = RunDbknob({.args = {"--conf-path", conf_, "--memory=8GB", "--cpus=4", "--wal-disk-size=10GB",
                                      "--yes", "--pg-config", bin_ + "/pg_config"}});
  ASSERT_EQ(tuned.status, 0) << tuned.out << tuned.err;
  EXPECT_EQ(tuned.err, "");  // a fresh cluster gives no cause for warnings
  ExpectOwnerAndModeKept();
  EXPECT_NE(ReadFile(conf_), original_);

  auto version = DetectVersion(bin_ + "/pg_config");
  ASSERT_TRUE(version) << version.error();
  // These inputs repeat the flags given to dbknob above: 8GB, 4 CPUs and a 10GB WAL disk. Change
  // both together, or the recommendations compared below will differ from the file.
  TuneInputs in;
  in.memory = 8 * kGiB;
  in.cpus = 4;
  in.version = *version;
  in.wal_disk = 10 * kGiB;
  auto groups = Recommend(in);
  ASSERT_TRUE(groups) << groups.error();

  Start();
  // Spelled out on purpose, independent of Recommend: a quarter of 8GB is 2GB and three quarters
  // are 6GB.
  EXPECT_EQ(Query("SHOW shared_buffers"), "2GB");
  EXPECT_EQ(Query("SHOW effective_cache_size"), "6GB");
  std::string names;
  for (const Group& g : *groups) {
    for (const Recommendation& r : g.settings) {
      std::string shown = Query("SHOW " + r.name);
      // The server may print a size in another unit than the file uses, for example 1GB for
      // 1024MB, so both are converted to numbers before comparing.
      if (r.kind == ValueKind::kSize) {
        auto want = ParseSettingSize(r.value, r.base_unit);
        auto got = ParseSettingSize(shown, r.base_unit);
        ASSERT_TRUE(want && got) << r.name << ": " << shown;
        EXPECT_EQ(*got, *want) << r.name << ": shown " << shown << ", recommended " << r.value;
      } else {
        // Other values are compared as numbers, so 0.9 and 0.90 count as equal.
        EXPECT_DOUBLE_EQ(std::strtod(shown.c_str(), nullptr), std::strtod(r.value.c_str(), nullptr))
            << r.name << ": shown " << shown << ", recommended " << r.value;
      }
      // Collects a quoted, comma-separated list such as 'a', 'b' for the IN clause below.
      names += (names.empty() ? "'" : ", '") + r.name + "'";
    }
  }
  // Every value comes from the tuned file, not from a built-in default.
  EXPECT_EQ(Query("SELECT string_agg(name, ',') FROM pg_settings WHERE name IN (" + names +
                  ") AND (source <> 'configuration file' OR sourcefile <> '" + conf_ + "')"),
            "");
}

// Takes the cluster through a full cycle: tune, start, stop, restore, start. The server is stopped
// before the restore because shared_buffers takes effect only at server start.
TEST_F(DbknobPostgresCluster, RestoreBringsBackTheOriginalBytes) {
  // Exactly the documented invocation: the version from pg_config on PATH,
  // falling back to this server's own when PATH has none.
  std::vector<std::string> args{"--conf-path", conf_, "--memory=8GB", "--cpus=4", "--yes"};
  if (!fs::exists("/usr/bin/pg_config")) args.insert(args.end(), {"--pg-config", bin_ + "/pg_config"});
  Outcome tuned = RunDbknob({.args = args});
  ASSERT_EQ(tuned.status, 0) << tuned.err;
  ExpectOwnerAndModeKept();
  Start();
  EXPECT_EQ(Query("SHOW shared_buffers"), "2GB");
  EXPECT_EQ(Query("SHOW effective_cache_size"), "6GB");
  Stop();
  Outcome restored = RunDbknob({.args = {"--conf-path", conf_, "--restore", "--yes"}});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  // Compares bytes rather than settings, so comments and spacing have to come back too.
  EXPECT_EQ(ReadFile(conf_), original_);
  ExpectOwnerAndModeKept();
  Start();
  EXPECT_EQ(Query("SHOW shared_buffers"), "128MB");
  Stop();
}

TEST_F(DbknobPostgresCluster, DryRunLeavesTheClusterFileAlone) {
  // Taken before the run, so that a backup or temporary file left in the data directory shows up
  // as a difference.
  auto before = ListDir(data_);
  Outcome dry = RunDbknob({.args = {"--conf-path", conf_, "--memory=8GB", "--cpus=4", "--pg-config",
                                    bin_ + "/pg_config", "--yes", "--dry-run"}});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("+ shared_buffers = 2GB"), std::string::npos) << dry.out;
  EXPECT_EQ(ReadFile(conf_), original_);
  EXPECT_EQ(ListDir(data_), before);
}

}  // namespace
}  // namespace ordanix::tuner::testing
