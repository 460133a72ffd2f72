/*
 * Table-driven checks of what a cron job is launched with and what decides whether it may run: the
 * script path and argument list, the PATH given to the child, the free-space threshold and the
 * archive suffixes of log paths. The loops stream or trace their inputs, so a failure names its
 * row. The PATH cases alter this process's own environment and therefore go through a guard that
 * restores it after each row.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cronctl/php_runner.h"
#include "cronctl/shared_state.h"
#include "cronctl/watchers.h"

namespace ordanix::cronctl {
namespace {

TEST(CommandTest, EntryPathsAndArguments) {
  struct Case {
    std::string endpoint, job, key;
    std::vector<std::string> want;
  } cases[] = {
      {"/a/b/c/d", "index", "cc-1", {"/a/b/c/d/index.php", "cron", "index", "cc_uuid", "cc-1"}},
      {"/a/b/c/d", "reset_abnormal_progress", "cc-1",
       {"/a/b/c/d/index.php", "cron", "reset_abnormal_progress", "cc_uuid", "cc-1"}},
      {"/a/b/c/d", "artisan_schedule", "42", {"/a/webapi/artisan", "tenancy:run", "schedule:run", "--tenant=42"}},
      {"/a", "artisan_schedule", "7", {"/webapi/artisan", "tenancy:run", "schedule:run", "--tenant=7"}},
      {"/srv/my console/it's", "index", "x", {"/srv/my console/it's/index.php", "cron", "index", "cc_uuid", "x"}},
  };
  for (const auto& c : cases) {
    // EntryPath's result feeds JobArguments. For artisan_schedule the endpoint loses its last
    // three elements, so /a/b/c/d gives /a/webapi/artisan, and the climb stops at the root for /a.
    // Blanks and quotes stay unescaped because each argument is its own vector element.
    const auto entry = EntryPath(c.endpoint, c.job);
    EXPECT_EQ(JobArguments(entry, c.job, c.key), c.want) << c.endpoint << " " << c.job;
  }
}

// The daemon's PATH as a case sets it, restored after.
class PathAs {
 public:
  explicit PathAs(const std::optional<std::string>& value) {
    // The text is copied into old_ before setenv runs, since the pointer from getenv may not
    // survive a change to the variable. An unset PATH leaves old_ empty, which the destructor
    // tells apart from a PATH set to nothing.
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value) ::setenv("PATH", value->c_str(), 1);
    else ::unsetenv("PATH");
  }
  ~PathAs() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SearchPathTest, OnlyAbsoluteEntriesReachPath) {
  struct Case {
    std::string phpPath;
    std::optional<std::string> path;
    std::string want;
    std::vector<std::string> dropped;  // "entry<from"
  } cases[] = {
      // The shipped cron.php_path: nothing in front, no leading ':'.
      {"", "/usr/bin:/bin", "/usr/bin:/bin", {"<cron.php_path"}},
      {"/opt/php/bin", "/usr/bin:/bin", "/opt/php/bin:/usr/bin:/bin", {}},
      {"/opt/php/bin", "/usr/bin::/bin:", "/opt/php/bin:/usr/bin:/bin", {"<PATH", "<PATH"}},
      {"php/bin", ".:bin:/usr/bin", "/usr/bin", {"php/bin<cron.php_path", ".<PATH", "bin<PATH"}},
      {"/a:b:/c", "/usr/bin", "/a:/c:/usr/bin", {"b<cron.php_path"}},
      // Nothing left: where an unset PATH searches, never the working directory.
      {"", "", "/bin:/usr/bin", {"<cron.php_path", "<PATH"}},
      {"", std::nullopt, "/bin:/usr/bin", {"<cron.php_path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phpPath + " | " + c.path.value_or("(unset)"));
    // Must be alive before BuildChildEnv is called, because that call reads the PATH of this
    // process.
    PathAs path(c.path);
    const ChildEnv env = BuildChildEnv(c.phpPath);
    EXPECT_EQ(env.searchPath, c.want);
    std::vector<std::string> dropped;
    for (const auto& d : env.dropped) dropped.push_back(d.entry + "<" + d.from);
    EXPECT_EQ(dropped, c.dropped);
    // Exactly one PATH entry may reach the child: with duplicates, which one wins depends on the
    // program that reads them.
    int paths = 0;
    for (const auto& e : env.entries) {
      if (e.rfind("PATH=", 0) != 0) continue;
      ++paths;
      EXPECT_EQ(e, "PATH=" + c.want);
    }
    EXPECT_EQ(paths, 1);
  }
}

TEST(DiskReserveTest, TwentyMebibytesAvailableIsEnough) {
  struct Case {
    uint64_t total, available;
    bool full;
  } cases[] = {
      {1ull << 40, 20971520, false}, {1ull << 40, 20971519, true}, {1ull << 40, 0, true},
      {0, 0, false},  // not measurable: the job runs
      {1ull << 40, 1ull << 39, false},
  };
  for (const auto& c : cases) {
    // The limit is 20 * 1024 * 1024 = 20971520 bytes: that many is enough, one fewer is full. A
    // total of 0 is never full.
    EXPECT_EQ(DiskAlmostFull({.total = c.total, .available = c.available}), c.full) << c.available;
  }
}

TEST(DiskUsageTest, MeasuresARealFileSystemAndZerosOtherwise) {
  const auto root = host::DiskUsage("/");
  EXPECT_GT(root.total, 0u);
  // Free space includes blocks reserved for privileged users; available space does not.
  EXPECT_LE(root.available, root.free);
  EXPECT_EQ(root.used + root.free, root.total);
  const auto none = host::DiskUsage("/no/such/path/here");
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(none.used, 0u);
  EXPECT_EQ(none.free, 0u);
  EXPECT_EQ(none.available, 0u);
}

TEST(ArchiveSuffixTest, SuffixOfTheLastElementOnly) {
  struct Case {
    std::string path, suffix;
    bool archive;
  } cases[] = {
      {"/var/logs/x.log", ".log", false},  {"/var/logs/x.log.gz", ".gz", true}, {"/var/logs/x.zip", ".zip", true},
      {"/var/logs.d/plain", "", false},    {"/var/logs/X.GZ", ".GZ", false},    {"x.tar.gz", ".gz", true},
      {"/var/logs.d/a.zip/inner", "", false}, {"/var/logs/.zip", ".zip", true},
  };
  for (const auto& c : cases) {
    // The suffix keeps its case and the archive test heeds it, so .GZ is no archive. A file named
    // just .zip counts as one, unlike with std::filesystem's extension().
    EXPECT_EQ(ArchiveSuffix(c.path), c.suffix) << c.path;
    EXPECT_EQ(IsArchive(c.path), c.archive) << c.path;
  }
}

}  // namespace
}  // namespace ordanix::cronctl
