/*
 * Checks reading, atomic replacement and backup of configuration files against real files in a
 * private directory under /tmp. The fixture creates that directory for each test, deletes it
 * afterwards and clears DBKNOB_BACKUP_DIR on both sides, so no test inherits another's setting.
 * Tests that write or back up first call ReadConfFile, then pass on the stat record it returned.
 * That record ties a later write to the file as it was read.
 */
#include "tuner/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ordanix::tuner {
namespace {

namespace fs = std::filesystem;

class DbknobFileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dbknob-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::unsetenv("DBKNOB_BACKUP_DIR");
  }
  void TearDown() override {
    ::unsetenv("DBKNOB_BACKUP_DIR");
    fs::remove_all(dir_);
  }

  // Sets the mode with chmod after writing, because the mode of a newly created file would be cut
  // down by the umask. The temporary stream closes at the end of its statement, so the text is on
  // file before the chmod. An existing file is truncated.
  std::string Make(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Returns an empty string for a missing file as well as for an empty one.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sorted because directory_iterator gives no order. It skips only the dot and dot-dot entries,
  // so a leftover temporary file with a hidden name would show up too.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(DbknobFileOps, ReadRejectsDirectoriesAndMissingFiles) {
  auto d = ReadConfFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("is a directory"), std::string::npos) << d.error();
  auto m = ReadConfFile(dir_ + "/missing.conf");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("No such file"), std::string::npos) << m.error();
}

TEST_F(DbknobFileOps, AtomicWriteKeepsModeAndLeavesNoTemporaryFile) {
  std::string path = Make("postgresql.conf", "old\n", 0640);
  auto read = ReadConfFile(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(WriteAtomically(read->path, "new\n", read->info, read->info));
  EXPECT_EQ(Slurp(path), "new\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"postgresql.conf"});
}

TEST_F(DbknobFileOps, AtomicWriteRefusesAFileChangedSinceRead) {
  std::string path = Make("postgresql.conf", "old\n", 0600);
  auto read = ReadConfFile(path);
  ASSERT_TRUE(read);
  // Another writer replaces the file meanwhile.
  std::string other = Make("other", "theirs\n", 0600);
  // The rename puts a different inode with 7 bytes instead of 4 under the same path, so the record
  // from the read no longer describes it.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  auto s = WriteAtomically(read->path, "ours\n", read->info, read->info);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("changed"), std::string::npos);
  EXPECT_EQ(Slurp(path), "theirs\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"postgresql.conf"});
}

TEST_F(DbknobFileOps, WritesGoThroughSymbolicLinks) {
  std::string real = Make("real.conf", "old\n", 0600);
  std::string link = dir_ + "/link.conf";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto target = ResolveWriteTarget(link);
  ASSERT_TRUE(target);
  // Compared in canonical form because the temporary directory may itself be reached through a
  // link.
  EXPECT_EQ(*target, fs::canonical(real).string());
  auto read = ReadConfFile(link);
  // Writes to the resolved target: a rename onto the link's own name would replace the link with a
  // regular file.
  ASSERT_TRUE(WriteAtomically(*target, "new\n", read->info));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(real), "new\n");
  // A file that does not exist yet still resolves: its directory is made canonical and the name is
  // appended.
  auto fresh = ResolveWriteTarget(dir_ + "/new.conf");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, fs::canonical(dir_).string() + "/new.conf");
}

TEST_F(DbknobFileOps, BackupsInOneSecondGetDifferentCounters) {
  std::string path = Make("postgresql.conf", "v1\n", 0640);
  auto read = ReadConfFile(path);
  auto now = std::chrono::system_clock::from_time_t(1798605901);  // 2026-12-30 04:45:01 UTC
  auto first = MakeBackup(read->path, "v1\n", read->info, now);
  // The file still holds v1, so finding v2 in the second backup shows that the text comes from the
  // argument and not from disk.
  auto second = MakeBackup(read->path, "v2\n", read->info, now);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::path(first->path).filename(), "postgresql.conf.dbknob-20261230T044501Z-1.bak");
  EXPECT_EQ(fs::path(second->path).filename(), "postgresql.conf.dbknob-20261230T044501Z-2.bak");
  EXPECT_EQ(Slurp(first->path), "v1\n");
  EXPECT_EQ(Slurp(second->path), "v2\n");
  struct stat st;
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(DbknobFileOps, ListsBackupsNewestFirst) {
  std::string path = Make("postgresql.conf", "x\n", 0600);
  auto read = ReadConfFile(path);
  auto t0 = std::chrono::system_clock::from_time_t(1798605901);
  ASSERT_TRUE(MakeBackup(read->path, "a", read->info, t0));
  ASSERT_TRUE(MakeBackup(read->path, "b", read->info, t0 + std::chrono::seconds(5)));
  // These ten share the second of the first backup and take counters 2 to 11; with that one and
  // the later "b" the list holds 12.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(MakeBackup(read->path, "c", read->info, t0));
  Make("other.conf.dbknob-20261230T044501Z-1.bak", "not ours", 0600);
  Make("postgresql.conf.dbknob-garbage.bak", "not a backup name", 0600);
  auto list = ListBackups(read->path);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 12u);
  EXPECT_EQ(Slurp(list->front().path), "b");
  EXPECT_EQ(list->at(1).counter, 11u);  // numeric, not text order
  EXPECT_EQ(list->back().counter, 1u);
}

TEST_F(DbknobFileOps, BackupDirectoryFromTheEnvironment) {
  std::string path = Make("postgresql.conf", "x\n", 0600);
  std::string backups = dir_ + "/backups";
  ::setenv("DBKNOB_BACKUP_DIR", backups.c_str(), 1);
  auto read = ReadConfFile(path);
  // The directory does not exist yet, which has to count as an empty list and not as an error;
  // MakeBackup then creates it.
  EXPECT_TRUE(ListBackups(read->path)->empty());
  auto b = MakeBackup(read->path, "x\n", read->info);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(fs::path(b->path).parent_path(), backups);
  EXPECT_EQ(ListBackups(read->path)->size(), 1u);
}

}  // namespace
}  // namespace ordanix::tuner
