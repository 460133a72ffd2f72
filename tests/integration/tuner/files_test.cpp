// The built program against configuration files: search, dry run, output
// path, links, backups and permissions.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dbknob_runner.h"

namespace ordanix::tuner::testing {
namespace {

namespace fs = std::filesystem;

// One setting with a trailing comment after a tab, one commented out and a plain comment line: the
// tests check that such text survives tuning. Refused and dry runs are compared with these exact
// bytes.
const std::string kConf = "# cluster\nmax_connections = 100\nshared_buffers = 128MB\t# min 128kB\n#work_mem = 4MB\n";

// The fixed hardware values make the results predictable: 8GB of memory gives shared_buffers of
// 2GB, one quarter. Extra arguments come last, so a test can repeat --memory and expect its own
// value to win.
std::vector<std::string> Tune(std::vector<std::string> extra) {
  std::vector<std::string> args{"--memory=8GB", "--cpus=4", "--pg-version=15"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Builds up the search step by step in one directory: a single match, two matches, PGDATA alone,
// PGDATA against the search, and no match. The steps share env and the files, so their order
// matters.
TEST(DbknobFiles, SearchUsesTheDocumentedLocations) {
  TempDir dir;
  std::string first = dir.Write("a/postgresql.conf", kConf);
  std::string pattern = dir.path() + "/*/postgresql.conf";
  std::map<std::string, std::string> env{{"DBKNOB_CONF_SEARCH", pattern}};

  Outcome one = RunDbknob({.args = Tune({"--yes", "--dry-run"}), .env = env});
  EXPECT_EQ(one.status, 0) << one.err;
  // The program reports the resolved path, so the expectation is resolved as well; otherwise a
  // /tmp that is itself a link would break the comparison.
  EXPECT_NE(one.out.find("Using postgresql.conf at " + fs::canonical(first).string()), std::string::npos) << one.out;

  // The pattern now matches both a/ and b/. Even --yes must not pick one of them, and the message
  // has to name both candidates.
  std::string second = dir.Write("b/postgresql.conf", kConf);
  Outcome two = RunDbknob({.args = Tune({"--yes"}), .env = env});
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("several configuration files"), std::string::npos) << two.err;
  EXPECT_NE(two.err.find(fs::canonical(first).string()), std::string::npos);
  EXPECT_NE(two.err.find(fs::canonical(second).string()), std::string::npos);
  // Without a terminal the question is not asked either.
  Outcome piped = RunDbknob({.args = Tune({}), .input = "1\n", .env = env});
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.err.find("--conf-path"), std::string::npos);
  // Neither refused run may have touched either candidate.
  EXPECT_EQ(ReadFile(first), kConf);
  EXPECT_EQ(ReadFile(second), kConf);

  // PGDATA comes first and is used alone when it holds the file.
  env["PGDATA"] = dir.path() + "/b";
  // This pattern matches nothing, so a success can only come from PGDATA.
  env["DBKNOB_CONF_SEARCH"] = dir.path() + "/none/*";
  Outcome pgdata = RunDbknob({.args = Tune({"--yes", "--dry-run"}), .env = env});
  EXPECT_EQ(pgdata.status, 0) << pgdata.err;
  EXPECT_NE(pgdata.out.find(fs::canonical(second).string()), std::string::npos);

  // ... also when the search finds other files: PGDATA names the one to tune.
  env["DBKNOB_CONF_SEARCH"] = pattern;
  // The pattern again matches two files, which was an error above; with PGDATA set to b/ the same
  // search must succeed and choose the second file.
  Outcome both = RunDbknob({.args = Tune({"--yes", "--dry-run"}), .env = env});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_NE(both.out.find("Using postgresql.conf at " + fs::canonical(second).string()), std::string::npos)
      << both.out;
  EXPECT_EQ(both.err.find("several configuration files"), std::string::npos) << both.err;

  // With PGDATA gone and a pattern without matches, there is nothing left to tune.
  env.erase("PGDATA");
  env["DBKNOB_CONF_SEARCH"] = dir.path() + "/none/*";
  Outcome none = RunDbknob({.args = Tune({"--yes"}), .env = env});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no postgresql.conf found"), std::string::npos) << none.err;
}

// Checks that a dry run shows the planned change but leaves both the file and its directory as
// they were.
TEST(DbknobFiles, DryRunChangesNothing) {
  TempDir dir;
  std::string conf = dir.Write("postgresql.conf", kConf, 0640);
  Outcome o = RunDbknob({.args = Tune({"--conf-path", conf, "--yes", "--dry-run"})});
  EXPECT_EQ(o.status, 0) << o.err;
  // The line is shown with its tab and trailing comment, so only the value differs from the input:
  // 128MB becomes 2GB.
  EXPECT_NE(o.out.find("+ shared_buffers = 2GB\t# min 128kB"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("nothing was written"), std::string::npos);
  EXPECT_EQ(ReadFile(conf), kConf);
  // Comparing the whole listing also catches a stray backup or temporary file.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"postgresql.conf"});
}

// Writes the result to a second path twice: first when that file does not exist, then over the
// earlier result. The input has to keep its bytes through both runs.
TEST(DbknobFiles, OutPathLeavesTheInputUntouched) {
  TempDir dir;
  std::string conf = dir.Write("postgresql.conf", kConf, 0640);
  std::string out = dir.path() + "/tuned.conf";
  Outcome o = RunDbknob({.args = Tune({"--conf-path", conf, "--out-path", out, "--yes"})});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(conf), kConf);
  std::string tuned = ReadFile(out);
  EXPECT_NE(tuned.find("shared_buffers = 2GB\t# min 128kB\n"), std::string::npos) << tuned;
  EXPECT_NE(tuned.find("# cluster\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions with setuid, setgid
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the mode of the file it was made from
  // A new output file has nothing to back up.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"postgresql.conf", "tuned.conf"}));

  // An existing output file is backed up before it is replaced.
  Outcome again = RunDbknob({.args = Tune({"--conf-path", conf, "--out-path", out, "--yes", "--memory=16GB"})});
  EXPECT_EQ(again.status, 0) << again.err;
  // The input, the output and one backup of the earlier output make three.
  EXPECT_EQ(ListDir(dir.path()).size(), 3u);
  // The later --memory=16GB overrides the 8GB from Tune, and a quarter of 16GB is 4GB. Finding 2GB
  // here would mean the old output was left in place.
  EXPECT_NE(ReadFile(out).find("shared_buffers = 4GB"), std::string::npos);
  EXPECT_EQ(ReadFile(conf), kConf);
}

// Tuning through a link must change the file it points to. Replacing the path by a rename would
// instead turn the link into a regular file and leave the real configuration untuned.
TEST(DbknobFiles, SymbolicLinkStaysAndItsTargetIsTuned) {
  TempDir dir;
  std::string real = dir.Write("real/postgresql.conf", kConf);
  std::string link = dir.path() + "/postgresql.conf";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  Outcome o = RunDbknob({.args = Tune({"--conf-path", link, "--yes"})});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(ReadFile(real).find("shared_buffers = 2GB"), std::string::npos);
  // The backup belongs next to the real file, not next to the link that was named on the command
  // line.
  EXPECT_EQ(ListDir(dir.path() + "/real").size(), 2u);  // the file and its backup beside it
}

// The input holds a single answer and then ends. Answers given so far must not lead to a partly
// tuned file, so the run fails and leaves no backup either.
TEST(DbknobFiles, InputEndingMidPromptWritesNothing) {
  TempDir dir;
  std::string conf = dir.Write("postgresql.conf", kConf);
  Outcome o = RunDbknob({.args = Tune({"--conf-path", conf}), .input = "yes\n"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("input ended before every question was answered"), std::string::npos) << o.err;
  EXPECT_EQ(ReadFile(conf), kConf);
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);
}

// Tunes the same file three times in a row and then goes back to the state before the first run.
TEST(DbknobFiles, BackupsGoToTheConfiguredDirectoryAndRestoreFindsThem) {
  TempDir dir;
  std::string conf = dir.Write("postgresql.conf", kConf);
  std::map<std::string, std::string> env{{"DBKNOB_BACKUP_DIR", dir.path() + "/backups"}};
  // Each run saves the file as it found it, so the first backup holds kConf and the later two hold
  // the results for 8GB and 16GB.
  for (const char* memory : {"--memory=8GB", "--memory=16GB", "--memory=32GB"}) {
    Outcome o = RunDbknob({.args = Tune({"--conf-path", conf, "--yes", memory}), .env = env});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  // Three runs, most likely within one second: three distinct backups.
  EXPECT_EQ(ListDir(dir.path() + "/backups").size(), 3u);
  // Answer 3 picks the third entry of the list. As the result must equal kConf, this expects the
  // oldest backup to be listed last.
  Outcome r = RunDbknob({.args = {"--restore", "--conf-path", conf}, .input = "3\n", .env = env});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(conf), kConf);
}

// Root ignores permission bits, so these run as an unprivileged user.
class DbknobUnprivileged : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so the bodies can rely on being root
  // and on uid_ and gid_ being set.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    // getpwnam returns a pointer to static storage that a later lookup may overwrite, so the ids
    // are copied out at once.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Mode 0444 denies writing even to the file's owner. The refusal has to come before the first
// prompt, so that nobody answers questions for a result that cannot be saved.
TEST_F(DbknobUnprivileged, FileThatIsNotWritableIsRefusedBeforeAnyQuestion) {
  TempDir dir;
  // The directory is the user's, so a rename would succeed: the file's own
  // permission must still be respected.
  ASSERT_EQ(::chown(dir.path().c_str(), uid_, gid_), 0);
  std::string conf = dir.Write("postgresql.conf", kConf, 0444);
  ASSERT_EQ(::chown(conf.c_str(), uid_, gid_), 0);
  // Several answers are supplied, so a failure here is not caused by input running out.
  Outcome o = RunDbknob({.args = Tune({"--conf-path", conf}), .input = "yes\nyes\nyes\nyes\nyes\n", .user = "nobody"});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.err.find("is not writable: Permission denied"), std::string::npos) << o.err;
  // This is the text of a prompt; its absence shows that no question was asked.
  EXPECT_EQ(o.out.find("[(y)es/(n)o]"), std::string::npos);
  EXPECT_EQ(ReadFile(conf), kConf);
  // Still a single entry: the refused run made no backup, although the directory would have
  // allowed one.
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);

  // A dry run only reads.
  Outcome dry = RunDbknob({.args = Tune({"--conf-path", conf, "--yes", "--dry-run"}), .user = "nobody"});
  EXPECT_EQ(dry.status, 0) << dry.err;
}

// An unprivileged process cannot give a file to root, so replacing this one would change its
// owner. The program must notice that beforehand and refuse.
TEST_F(DbknobUnprivileged, FileWhoseOwnerCannotBeKeptIsNotReplaced) {
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), uid_, gid_), 0);
  // Writable through its group, but owned by root: a replacement made by this
  // user would be the user's own, and the server might no longer read it.
  std::string conf = dir.Write("postgresql.conf", kConf, 0664);
  // Owner root and the user's group with mode 0664: the user may write through the group bits, so
  // the plain permission check passes and the ownership rule alone decides.
  ASSERT_EQ(::chown(conf.c_str(), 0, gid_), 0);
  Outcome o = RunDbknob({.args = Tune({"--conf-path", conf, "--yes"}), .user = "nobody"});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.err.find("cannot give a replacement that owner"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find("[(y)es/(n)o]"), std::string::npos);
  EXPECT_EQ(ReadFile(conf), kConf);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"postgresql.conf"});
  struct stat st;
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  // The owner is still root, so the file was not swapped for a new one made by the user.
  EXPECT_EQ(st.st_uid, 0u);
}

// In contrast to replacing a file, a new output has no owner to keep: the user may read root's
// file and own the copy.
TEST_F(DbknobUnprivileged, CopyOfAReadableFileBecomesTheUsersOwn) {
  TempDir dir;
  std::string conf = dir.Write("postgresql.conf", kConf, 0644);  // root's
  std::string outdir = dir.path() + "/out";
  ASSERT_TRUE(fs::create_directory(outdir));
  // The parent directory stays root's, so the user can create files in this subdirectory and not
  // beside the input.
  ASSERT_EQ(::chown(outdir.c_str(), uid_, gid_), 0);
  std::string out = outdir + "/tuned.conf";
  Outcome o = RunDbknob({.args = Tune({"--conf-path", conf, "--out-path", out, "--yes"}), .user = "nobody"});
  EXPECT_EQ(o.status, 0) << o.err;
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  // The permission bits still follow the input, 0644, even though the owner does not.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(conf), kConf);
}

// Covers two degrees of access: a file the user cannot read at all, and one that is readable but
// can be neither written nor replaced. Both must fail with a message that names the obstacle.
TEST_F(DbknobUnprivileged, FileOfAnotherUserIsNeitherReadNorWritten) {
  TempDir dir;
  std::string secret = dir.Write("secret.conf", kConf, 0600);  // root's
  Outcome r = RunDbknob({.args = Tune({"--conf-path", secret, "--yes"}), .user = "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos);

  std::string shared = dir.Write("shared.conf", kConf, 0644);  // readable, root's, in root's directory
  Outcome w = RunDbknob({.args = Tune({"--conf-path", shared, "--yes"}), .user = "nobody"});
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.err.find("not writable"), std::string::npos) << w.err;
  EXPECT_EQ(ReadFile(shared), kConf);

  // Restoring writes to the same file, so it is held to the same permission check as tuning.
  Outcome restore = RunDbknob({.args = {"--restore", "--yes", "--conf-path", shared}, .user = "nobody"});
  EXPECT_EQ(restore.status, 1);
  EXPECT_NE(restore.err.find("not writable"), std::string::npos) << restore.err;
  // After three refused runs the directory holds just the two files made here, without backups or
  // leftovers.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"secret.conf", "shared.conf"}));
}

}  // namespace
}  // namespace ordanix::tuner::testing
