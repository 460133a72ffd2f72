// The configuration watch on real files: writes in place are read once quiet and
// whole, renames and new links at once, a link's target is followed, a writer
// that comes back during the read makes the watch read again, and Start/Stop
// leave no thread or descriptor behind.
#include "config/watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/runtime_counts.h"

namespace ordanix::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ordanix::testing::ReadFile;
using ordanix::testing::TempDir;
using ordanix::testing::WriteFile;

size_t entriesOf(const char* dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// What each onChange() found: the file's content and whether it was still the one
// found quiet after it was read.
struct Read {
  std::string text;
  bool unchanged;
};

class Reads {
 public:
  void Add(Read r) {
    std::lock_guard lock(mutex_);
    reads_.push_back(std::move(r));
    changed_.notify_all();
  }
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reads_.size() >= n; });
  }
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& r : reads_) {
        if (r.text == text) return true;
      }
      return false;
    });
  }
  std::vector<Read> All() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Read> reads_;
};

std::string version(int n) {
  std::string v = "[api]\nport = " + std::to_string(1000 + n) + "\n[db]\nhost = \"host-" + std::to_string(n) + "\"\n";
  v += "[push]\njob_name = \"end-" + std::to_string(n) + "\"\n";
  return v;
}

// Truncates and writes `text` in four pieces with short pauses, as an editor or a
// script writing in place does.
void writeInPieces(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << std::flush;
  size_t step = text.size() / 4 + 1;
  for (size_t at = 0; at < text.size(); at += step) {
    std::this_thread::sleep_for(1ms);
    out << text.substr(at, step) << std::flush;
  }
}

TEST(FileWatchTest, WritesInPlaceAreReadOnceQuietAndWhole) {
  TempDir dir;
  const std::string conf = dir / "vokt.toml";
  WriteFile(conf, version(0));
  Reads reads;
  // A settle time well above the writer's pauses, also under a loaded machine.
  FileWatch* self = nullptr;
  FileWatch watch(conf, [&] {
    std::string text = ReadFile(conf);
    reads.Add({text, self->Unchanged()});
  }, 400ms);
  self = &watch;
  ASSERT_TRUE(watch.Start());

  std::set<std::string> versions = {version(0)};
  for (int n = 1; n <= 20; ++n) {
    versions.insert(version(n));
    writeInPieces(conf, version(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(n % 5));
  }
  ASSERT_TRUE(reads.WaitForText(version(20))) << "the last version is read";
  for (const auto& r : reads.All()) {
    if (r.unchanged) {
      EXPECT_TRUE(versions.count(r.text)) << "torn read kept: [" << r.text << "]";
    }
  }
  EXPECT_LE(reads.All().size(), 3u) << "twenty quick rewrites are one change";
}

TEST(FileWatchTest, RenamesAndNewLinksAreSeenWithoutTheSettle) {
  TempDir dir;
  const std::string conf = dir / "vokt.toml";
  WriteFile(conf, "start");
  Reads reads;
  FileWatch watch(conf, [&] { reads.Add({ReadFile(conf), true}); }, 1h);
  ASSERT_TRUE(watch.Start());

  WriteFile(dir / "next", "renamed");
  fs::rename(dir / "next", conf);
  ASSERT_TRUE(reads.WaitForText("renamed")) << "an atomic replace does not wait an hour";

  // A write in place waits for quiet; a rename meanwhile is read at once instead.
  WriteFile(conf, "in place");
  WriteFile(dir / "next", "renamed again");
  fs::rename(dir / "next", conf);
  ASSERT_TRUE(reads.WaitForText("renamed again"));

  fs::create_directories(dir / "real");
  WriteFile(dir / "real/linked.toml", "through a link");
  fs::remove(dir / "spare");  // no-op: nothing there
  fs::create_symlink(dir / "real/linked.toml", dir / "link");
  fs::rename(dir / "link", conf);
  ASSERT_TRUE(reads.WaitForText("through a link"));
  std::vector<std::string> texts;
  for (const auto& r : reads.All()) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"renamed", "renamed again", "through a link"}));
}

TEST(FileWatchTest, ALinkIsFollowedToItsTargetUntilTheFileGoes) {
  TempDir dir;
  fs::create_directories(dir / "etc");
  fs::create_directories(dir / "real");
  const std::string conf = dir / "etc/vokt.toml";
  WriteFile(dir / "real/a.toml", "a1");
  fs::create_symlink(dir / "real/a.toml", conf);
  Reads reads;
  FileWatch watch(conf, [&] { reads.Add({ReadFile(conf), true}); }, 50ms);
  ASSERT_TRUE(watch.Start());

  WriteFile(dir / "real/a.toml", "a2");  // the target, written in place
  ASSERT_TRUE(reads.WaitForText("a2"));
  WriteFile(dir / "real/a.next", "a3");  // the target, replaced by rename
  fs::rename(dir / "real/a.next", dir / "real/a.toml");
  ASSERT_TRUE(reads.WaitForText("a3"));

  // Re-pointed at another directory: the new target is followed, the old one not.
  fs::create_directories(dir / "other");
  WriteFile(dir / "other/b.toml", "b1");
  fs::create_symlink(dir / "other/b.toml", dir / "etc/next");
  fs::rename(dir / "etc/next", conf);
  ASSERT_TRUE(reads.WaitForText("b1"));
  size_t before = reads.All().size();
  WriteFile(dir / "real/a.toml", "old target");
  WriteFile(dir / "other/b.toml", "b2");
  ASSERT_TRUE(reads.WaitForText("b2"));
  for (size_t i = before; i < reads.All().size(); ++i) EXPECT_EQ(reads.All()[i].text, "b2");

  // Removing the file ends the watch.
  fs::remove(conf);
  WriteFile(conf, "after the end");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(reads.WaitForText("after the end", 0ms));
}

TEST(FileWatchTest, AWriterDuringTheReadMakesTheWatchReadAgain) {
  TempDir dir;
  const std::string conf = dir / "vokt.toml";
  WriteFile(conf, "v1");
  Reads reads;
  FileWatch* self = nullptr;
  int calls = 0;
  FileWatch watch(conf, [&] {
    std::string text = ReadFile(conf);
    // The first time, a writer comes back right after the read.
    if (++calls == 1) {
      std::ofstream(conf, std::ios::app) << " and more";
    }
    reads.Add({text, self->Unchanged()});
  }, 50ms);
  self = &watch;
  ASSERT_TRUE(watch.Start());
  WriteFile(conf, "v2");
  ASSERT_TRUE(reads.WaitForCount(2)) << "read again once quiet";
  auto all = reads.All();
  EXPECT_EQ(all[0].text, "v2");
  EXPECT_FALSE(all[0].unchanged) << "the overlapped read is reported";
  EXPECT_EQ(all[1].text, "v2 and more");
  EXPECT_TRUE(all[1].unchanged);
}

TEST(FileWatchTest, StartAndStopLeaveNothingBehind) {
  TempDir dir;
  fs::create_directories(dir / "real");
  WriteFile(dir / "real/t.toml", "x");
  fs::create_symlink(dir / "real/t.toml", dir / "vokt.toml");
  const size_t threads = static_cast<size_t>(ordanix::testing::ThreadBaseline());
  const size_t fds = entriesOf("/proc/self/fd");

  auto missing = FileWatch(dir / "none/vokt.toml", [] {}).Start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "watch " + dir / "none" + ": No such file or directory");
  EXPECT_EQ(entriesOf("/proc/self/fd"), fds);
  {
    Reads reads;
    FileWatch watch(dir / "vokt.toml", [&] { reads.Add({ReadFile(dir / "vokt.toml"), true}); }, 20ms);
    ASSERT_TRUE(watch.Start());
    EXPECT_EQ(entriesOf("/proc/self/task"), threads + 1);
    EXPECT_EQ(entriesOf("/proc/self/fd"), fds + 2);
    WriteFile(dir / "real/t.toml", "y");
    ASSERT_TRUE(reads.WaitForText("y"));
    watch.Stop();
    EXPECT_TRUE(ordanix::testing::ThreadCountSettlesAt(static_cast<int>(threads)));
    EXPECT_EQ(entriesOf("/proc/self/fd"), fds);
    ASSERT_TRUE(watch.Start()) << "a stopped watch starts again";
    WriteFile(dir / "real/t.toml", "z");
    ASSERT_TRUE(reads.WaitForText("z"));
  }
  EXPECT_TRUE(ordanix::testing::ThreadCountSettlesAt(static_cast<int>(threads))) << "the destructor stops it";
  EXPECT_EQ(entriesOf("/proc/self/fd"), fds);

  // The loader's instance, replaced when started again and stopped by its owner.
  ASSERT_TRUE(StartConfigWatch(dir / "vokt.toml", [] {}));
  ASSERT_TRUE(StartConfigWatch(dir / "vokt.toml", [] {}));
  ASSERT_NE(ConfigWatch(), nullptr);
  EXPECT_EQ(entriesOf("/proc/self/task"), threads + 1);
  ConfigWatch()->Stop();
  EXPECT_TRUE(ordanix::testing::ThreadCountSettlesAt(static_cast<int>(threads)));
  EXPECT_EQ(entriesOf("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace ordanix::config
