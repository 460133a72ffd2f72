// The directory watchers on real directories: modes after the initial walk and
// one second after a create event, links left alone, the archive bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cronctl/watchers.h"
#include "integration/cronctl/cron_env.h"

namespace ordanix::cronctl {
namespace {

using itest::LogCapture;
namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void makeFile(const std::string& path, mode_t mode, time_t mtime = 0) {
  testing::WriteFile(path, "x", static_cast<int>(mode));
  ::chmod(path.c_str(), mode);
  if (mtime) {
    timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(path.c_str(), tv);
  }
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::size_t countEntries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(LogDirWatcherTest, WalkAndCreatedFilesGetTheirModesWithoutFollowingLinks) {
  LogCapture logs;
  testing::TempDir dir, outside;
  fs::create_directories(dir / "sub.d");
  makeFile(dir / "old.log", 0644);
  makeFile(dir / "sub.d/deep", 0666);
  makeFile(dir / "kept.gz", 0644);  // the walk changes only non-archives
  makeFile(outside / "target", 0644);
  fs::create_symlink(outside / "target", dir / "planted");

  LogDirWatcher w(dir.Path());
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(modeOf(dir / "old.log"), 0600u);
  EXPECT_EQ(modeOf(dir / "sub.d/deep"), 0600u);
  EXPECT_EQ(modeOf(dir / "kept.gz"), 0644u);
  EXPECT_EQ(modeOf(outside / "target"), 0644u);

  const auto t0 = std::chrono::steady_clock::now();
  makeFile(dir / "x.log", 0644);
  makeFile(dir / "x.log.gz", 0644);
  makeFile(dir / "x.zip", 0644);
  makeFile(dir / "X.GZ", 0644);
  fs::create_symlink(outside / "target", dir / "late-link");
  EXPECT_TRUE(waitFor([&] { return modeOf(dir / "X.GZ") == 0600; }));
  // Not before the delay of one second (the files were made within it).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(modeOf(dir / "x.log"), 0600u);
  EXPECT_EQ(modeOf(dir / "x.log.gz"), 0400u);
  EXPECT_EQ(modeOf(dir / "x.zip"), 0400u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(modeOf(outside / "target"), 0644u);
  w.Stop();
}

TEST(LogDirWatcherTest, MissingDirectoryIsReported) {
  LogCapture logs;
  testing::TempDir dir;
  LogDirWatcher w(dir / "absent");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(w.Start());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error [lstat " + (dir / "absent") + ": No such file or directory] at a path [\"" +
                     (dir / "absent") + "\"]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("error walking the dir \"" + (dir / "absent") + "\": "), std::string::npos) << out;
  EXPECT_NE(out.find("watchdir " + (dir / "absent") + "\n"), std::string::npos) << out;
  EXPECT_EQ(logs.WithMsg("FSnotify watcher dir failed.").size(), 1u);
}

class ArchiveDirWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config c;
    c.Log.MaxArchiveNum = 3;
    config::Publish(c);
  }
  void TearDown() override { config::Publish(config::Config{}); }
  LogCapture logs;
  testing::TempDir dir;
};

TEST_F(ArchiveDirWatcherTest, EachNewEntryRemovesTheOldestBeyondTheBound) {
  const time_t now = ::time(nullptr);
  for (int i = 0; i < 5; ++i) makeFile(dir / ("a" + std::to_string(i) + ".gz"), 0644, now - 1000 + i * 10);
  makeFile(dir / "newest-first-by-name.gz", 0644, now - 2000);  // oldest by time, not by name
  ArchiveDirWatcher w(dir.Path());
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(modeOf(dir / "a0.gz"), 0400u);

  makeFile(dir / "b.gz", 0644);
  ASSERT_TRUE(logs.WaitMsg("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.", 1,
                           std::chrono::seconds(15)));
  EXPECT_FALSE(fs::exists(dir / "newest-first-by-name.gz"));
  EXPECT_EQ(countEntries(dir.Path()), 6u);  // one removed per event, even above the bound
  EXPECT_EQ(modeOf(dir / "b.gz"), 0400u);
  auto removed = logs.WithMsg("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.");
  EXPECT_EQ(removed[0]["filename"], "newest-first-by-name.gz");

  makeFile(dir / "c.gz", 0644);
  ASSERT_TRUE(logs.WaitMsg("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.", 2,
                           std::chrono::seconds(15)));
  EXPECT_FALSE(fs::exists(dir / "a0.gz"));
  w.Stop();
}

TEST_F(ArchiveDirWatcherTest, AtTheBoundNothingGoesAndAnOldSubdirectoryCountsAsAnEntry) {
  const time_t now = ::time(nullptr);
  makeFile(dir / "a.gz", 0644, now - 100);
  makeFile(dir / "b.gz", 0644, now - 50);
  ArchiveDirWatcher w(dir.Path());
  ASSERT_TRUE(w.Start());
  makeFile(dir / "c.gz", 0644);  // three entries: within the bound
  ASSERT_TRUE(waitFor([&] { return modeOf(dir / "c.gz") == 0400; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(countEntries(dir.Path()), 3u);

  // An old, non-empty subdirectory is the oldest: chosen, its removal fails.
  fs::create_directories(dir / "old.d");
  makeFile(dir / "old.d/inner", 0644);
  timeval tv[2] = {{now - 5000, 0}, {now - 5000, 0}};
  ::utimes((dir / "old.d").c_str(), tv);
  ASSERT_TRUE(logs.WaitMsg("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.", 1,
                           std::chrono::seconds(15)));
  EXPECT_EQ(logs.WithMsg("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.")[0]
                ["filename"],
            "old.d");
  EXPECT_TRUE(fs::exists(dir / "old.d/inner"));
  EXPECT_EQ(countEntries(dir.Path()), 4u);
  w.Stop();
}

}  // namespace
}  // namespace ordanix::cronctl
