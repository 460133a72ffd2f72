// The directory watchers on real directories: modes after the initial walk and
// one second after a create event, links left alone, the archive bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cronctl/watchers.h"
#include "integration/cronctl/cron_env.h"

namespace ordanix::cronctl {
namespace {

using itest::LogCapture;
namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, which
// equals none of the modes expected here, so polling for a file that does not exist yet keeps
// waiting.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The explicit chmod sets the exact bits whatever the umask did at creation. An mtime of 0 means
// "leave the time of writing"; any other value is set as both access and modification time, in
// whole seconds.
void makeFile(const std::string& path, mode_t mode, time_t mtime = 0) {
  testing::WriteFile(path, "x", static_cast<int>(mode));
  ::chmod(path.c_str(), mode);
  if (mtime) {
    timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(path.c_str(), tv);
  }
}

// Polls every 50 ms and tests the condition before the clock, so a condition that turns true
// during the last sleep still counts, and it is tested once even with a zero timeout.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Not recursive: a subdirectory or a link counts as one entry, whatever is in it or behind it.
std::size_t countEntries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(LogDirWatcherTest, WalkAndCreatedFilesGetTheirModesWithoutFollowingLinks) {
  LogCapture logs;
  // The link target lives in a second temporary directory, so the only way for the watcher to
  // reach it is through a link.
  testing::TempDir dir, outside;
  fs::create_directories(dir / "sub.d");
  makeFile(dir / "old.log", 0644);
  makeFile(dir / "sub.d/deep", 0666);
  makeFile(dir / "kept.gz", 0644);  // the walk changes only non-archives
  makeFile(outside / "target", 0644);
  fs::create_symlink(outside / "target", dir / "planted");

  LogDirWatcher w(dir.Path());
  ASSERT_TRUE(w.Start());
  // The walk runs on the watcher's thread, after Start has returned.
  EXPECT_TRUE(waitFor([&] { return modeOf(dir / "sub.d/deep") == 0600; }));
  // Read without a wait of its own: the test relies on the walk reaching sub.d/deep after the
  // entries beside it, as it does in name order (kept.gz, old.log, planted, sub.d).
  EXPECT_EQ(modeOf(dir / "old.log"), 0600u);
  EXPECT_EQ(modeOf(dir / "kept.gz"), 0644u);
  EXPECT_EQ(modeOf(outside / "target"), 0644u);

  // Taken before the first file is made, so the measured time covers the whole delay of each
  // create event.
  const auto t0 = std::chrono::steady_clock::now();
  makeFile(dir / "x.log", 0644);
  makeFile(dir / "x.log.gz", 0644);
  makeFile(dir / "x.zip", 0644);
  // The upper-case suffix is expected to end at 0600 like a plain file, not at 0400: archive
  // suffixes are matched by case.
  makeFile(dir / "X.GZ", 0644);
  fs::create_symlink(outside / "target", dir / "late-link");
  EXPECT_TRUE(waitFor([&] { return modeOf(dir / "X.GZ") == 0600; }));
  // Not before the delay of one second (the files were made within it).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(modeOf(dir / "x.log"), 0600u);
  EXPECT_EQ(modeOf(dir / "x.log.gz"), 0400u);
  EXPECT_EQ(modeOf(dir / "x.zip"), 0400u);
  // late-link was made after X.GZ, so its own delay may end later. The pause lets that event be
  // handled before the target is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(modeOf(outside / "target"), 0644u);
  w.Stop();
}

TEST(LogDirWatcherTest, MissingDirectoryIsReported) {
  LogCapture logs;
  testing::TempDir dir;
  LogDirWatcher w(dir / "absent");
  ::testing::internal::CaptureStdout();
  // Start reports the missing directory by its result, yet Stop must still follow: the walk's
  // output is complete only after the join, and the capture is read after that.
  EXPECT_FALSE(w.Start());
  w.Stop();  // joins the walk
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error [lstat " + (dir / "absent") + ": No such file or directory] at a path [\"" +
                     (dir / "absent") + "\"]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("error walking the dir \"" + (dir / "absent") + "\": "), std::string::npos) << out;
  // "watchdir ", then a blank, then the path.
  EXPECT_NE(out.find("watchdir  " + (dir / "absent") + "\n"), std::string::npos) << out;
  EXPECT_EQ(logs.WithMsg("FSnotify watcher dir failed.").size(), 1u);
}

// A subdirectory swapped for a link to a decoy while the start-up walk is inside
// it: the walk goes on in the directory it opened, and no decoy file changes.
TEST(LogDirWatcherTest, WalkNeverLeavesTheTreeWhenADirectoryIsSwapped) {
  LogCapture logs;
  testing::TempDir dir, decoy;
  fs::create_directories(dir / "sub");
  // Enough files to keep the walk inside the subdirectory while the swap happens. The names are
  // padded to five digits, f00000 to f19999, so that name order and number order agree.
  constexpr int kFiles = 20000;
  auto name = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "f%05d", i);
    return std::string(buf);
  };
  // Both directories hold the same names, so a walk that looked files up by path after the swap
  // would find each one in the decoy and change it.
  for (int i = 0; i < kFiles; ++i) {
    makeFile(dir / ("sub/" + name(i)), 0644);
    makeFile(decoy / name(i), 0644);
  }
  std::atomic<bool> swapped{false};
  std::jthread swapper([&](std::stop_token stop) {
    // As soon as the walk has changed the first file of the subdirectory.
    while (!stop.stop_requested() && modeOf(dir / ("sub/" + name(0))) != 0600) std::this_thread::yield();
    if (stop.stop_requested()) return;
    // A rename keeps the directory itself, so a descriptor opened before it still refers to the
    // moved files, while the path "sub" now leads to the decoy.
    fs::rename(dir / "sub", dir / "sub.moved");
    fs::create_directory_symlink(decoy.Path(), dir / "sub");
    swapped = true;
  });
  // Started after the swapper thread, which has to be polling already when the first file changes.
  LogDirWatcher w(dir.Path());
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(waitFor([&] { return swapped.load(); }, std::chrono::seconds(30)));
  // The walk has ended when it reached the last file, wherever it went.
  ASSERT_TRUE(waitFor(
      [&] {
        // Either place ends the wait, so a walk that strayed into the decoy is reported by the
        // count below and not as a timeout.
        return modeOf(dir / ("sub.moved/" + name(kFiles - 1))) == 0600 || modeOf(decoy / name(kFiles - 1)) == 0600;
      },
      std::chrono::seconds(60)));
  w.Stop();
  int touched = 0;
  for (int i = 0; i < kFiles; ++i) touched += modeOf(decoy / name(i)) != 0644;
  EXPECT_EQ(touched, 0) << "decoy files whose mode the walk changed";
}

class ArchiveDirWatcherTest : public ::testing::Test {
 protected:
  // The bound of 3 is published before a test body makes its watcher; TearDown puts the default
  // settings back for the tests that follow.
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
  // a0 is the oldest of these at now - 1000 and a4 the youngest at now - 960; steps of ten seconds
  // keep the order clear in whole seconds.
  for (int i = 0; i < 5; ++i) makeFile(dir / ("a" + std::to_string(i) + ".gz"), 0644, now - 1000 + i * 10);
  makeFile(dir / "newest-first-by-name.gz", 0644, now - 2000);  // oldest by time, not by name
  ArchiveDirWatcher w(dir.Path());
  ASSERT_TRUE(w.Start());
  // Waits for the initial walk, which gives archives 0400 here. The walk removes nothing, although
  // six files are already above the bound.
  EXPECT_TRUE(waitFor([&] { return modeOf(dir / "a0.gz") == 0400; }));

  makeFile(dir / "b.gz", 0644);
  ASSERT_TRUE(logs.WaitMsg("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.", 1,
                           std::chrono::seconds(15)));
  EXPECT_FALSE(fs::exists(dir / "newest-first-by-name.gz"));
  // Six files at the start and b.gz make seven; one removal leaves six.
  EXPECT_EQ(countEntries(dir.Path()), 6u);  // one removed per event, even above the bound
  EXPECT_EQ(modeOf(dir / "b.gz"), 0400u);
  auto removed = logs.WithMsg("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.");
  EXPECT_EQ(removed[0]["filename"], "newest-first-by-name.gz");

  // The second event again finds seven entries, and a0.gz is now the oldest. The awaited count is
  // 2 because the log keeps the first entry.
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
  // The new mode shows that the event was handled; the pause after it gives an unwanted removal
  // time to show.
  ASSERT_TRUE(waitFor([&] { return modeOf(dir / "c.gz") == 0400; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(countEntries(dir.Path()), 3u);

  // An old, non-empty subdirectory is the oldest: chosen, its removal fails.
  fs::create_directories(dir / "old.d");
  makeFile(dir / "old.d/inner", 0644);
  // Set after "inner" is written, since adding an entry renews the directory's own time. At now -
  // 5000 it is older than a.gz at now - 100, which would otherwise be chosen.
  timeval tv[2] = {{now - 5000, 0}, {now - 5000, 0}};
  ::utimes((dir / "old.d").c_str(), tv);
  ASSERT_TRUE(logs.WaitMsg("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.", 1,
                           std::chrono::seconds(15)));
  EXPECT_EQ(logs.WithMsg("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.")[0]
                ["filename"],
            "old.d");
  EXPECT_TRUE(fs::exists(dir / "old.d/inner"));
  // The entries a.gz, b.gz, c.gz and old.d; "inner" is not counted. The log entry names the chosen
  // file even though it stays.
  EXPECT_EQ(countEntries(dir.Path()), 4u);
  w.Stop();
}

TEST_F(ArchiveDirWatcherTest, ALinkCountsForTheBoundAndKeepsItsTarget) {
  testing::TempDir outside;
  makeFile(outside / "target", 0644);
  const time_t now = ::time(nullptr);
  makeFile(dir / "a.gz", 0644, now - 300);
  makeFile(dir / "b.gz", 0644, now - 200);
  makeFile(dir / "c.gz", 0644, now - 100);
  ArchiveDirWatcher w(dir.Path());
  ASSERT_TRUE(w.Start());
  fs::create_symlink(outside / "target", dir / "d-link");  // the fourth entry, bound 3
  ASSERT_TRUE(logs.WaitMsg("ArchiveDir, Reach the maximum number of files and remove the oldest archived file.", 1,
                           std::chrono::seconds(15)));
  // With four entries against a bound of 3 the oldest, a.gz at now - 300, goes; the link is
  // counted but neither it nor its target is touched.
  EXPECT_FALSE(fs::exists(dir / "a.gz"));
  EXPECT_EQ(countEntries(dir.Path()), 3u);
  EXPECT_TRUE(fs::is_symlink(dir / "d-link"));
  EXPECT_EQ(modeOf(outside / "target"), 0644u);
  w.Stop();
}

}  // namespace
}  // namespace ordanix::cronctl
