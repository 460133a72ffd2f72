// The directory watcher against the real inotify: which events come for which file
// operations, the name and link filters, more than one directory, the timer and
// posted functions on the watcher's thread, signals, and Stop leaving nothing behind.
//
// Absence of an event is shown without waiting on a clock: the events of one
// inotify descriptor come in order, so once a later marker event has arrived, an
// event that should not come would have come before it.
#include "runtime/watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/runtime_counts.h"

namespace ordanix::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ordanix::testing::TempDir;
using ordanix::testing::WriteFile;

// kDirGone is not among these: it is delivered without being asked for, as
// FurtherDirectoriesCarryTheirHandles shows.
constexpr uint32_t kAll = kCreated | kModified | kClosedWrite | kMovedIn | kMovedOut | kDeleted;

// Collects events from the watcher's thread.
class Recorder {
 public:
  // Called on the watcher's thread while the test reads from its own, hence the lock around
  // `events_` here and in each reader.
  void Add(const WatchEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }
  // Waits until `count` events of `kind` for `name` (from handle `dir`) have come.
  bool WaitFor(uint32_t kind, const std::string& name, int dir = 0, std::chrono::milliseconds timeout = 10s,
               size_t count = 1) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so events that came before the call count
    // too. On a timeout the result is false.
    return changed_.wait_for(lock, timeout, [&] { return countLocked(kind, name, dir) >= count; });
  }
  // A snapshot that does not wait. A count of zero says something only after a later event has
  // been waited for.
  size_t Count(uint32_t kind, const std::string& name, int dir = 0) {
    std::lock_guard lock(mutex_);
    return countLocked(kind, name, dir);
  }
  bool AnyFor(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.name == name) return true;
    }
    return false;
  }
  // Returns a copy, so callers can loop over it without the lock while more events arrive.
  std::vector<WatchEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string Describe() {
    std::string out;
    // Events() takes the lock itself. The mutex is not recursive, so this must not be called with
    // it held.
    for (const auto& e : Events()) out += std::to_string(e.dir) + ":" + std::to_string(e.kind) + ":" + e.name + " ";
    return out;
  }

 private:
  // The caller holds `mutex_`. `kind` is compared as a whole, not as a mask: asking for kCreated |
  // kModified would not count a kCreated event.
  size_t countLocked(uint32_t kind, const std::string& name, int dir) {
    size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind && e.name == name && e.dir == dir;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchEvent> events_;
};

// For /proc/self/fd the count includes the descriptor the iterator itself has open. It is in the
// baseline and in each later count alike, so comparisons hold.
size_t entriesOf(const char* dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Runs `fn` on the watcher's thread and waits for it.
void OnWatcherThread(DirWatcher& w, std::function<void()> fn) {
  std::promise<void> done;
  // Posted functions run in order, so when this returns, everything posted earlier has run too.
  // Called on the watcher's own thread it would wait for itself until the timeout.
  w.Post([&] {
    fn();
    done.set_value();
  });
  // The future also orders memory: what `fn` wrote can be read by the caller without a lock. A
  // failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(DirWatcherTest, FileOperationsGiveTheirEvents) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  // The files are made before Start, so their creation gives no events that could be mistaken for
  // those of the cases.
  WriteFile(dir / "old", "x");
  WriteFile(dir / "gone", "x");
  WriteFile(dir / "sub/moved", "x");
  Recorder rec;
  DirWatcher w({.dir = dir.Path(), .filter = {}, .events = kAll, .links = Links::kReport},
               [&](const WatchEvent& e) { rec.Add(e); });
  ASSERT_TRUE(w.Start());

  struct Case {
    const char* what;
    std::function<void()> act;
    uint32_t kind;
    std::string name;
    bool link;
  };
  std::ofstream open;
  // The cases build on each other and must keep their order: the first three share one stream,
  // `in` replaces `old`, and `old` is then moved away. The flush is needed because the data would
  // otherwise sit in the stream's buffer until the close.
  const std::vector<Case> cases = {
      {"open with O_CREAT", [&] { open.open(dir / "new"); }, kCreated, "new", false},
      {"write, not yet closed", [&] { open << "data" << std::flush; }, kModified, "new", false},
      {"close after writing", [&] { open.close(); }, kClosedWrite, "new", false},
      {"rename into the directory", [&] { fs::rename(dir / "sub/moved", dir / "in"); }, kMovedIn, "in", false},
      {"rename over an existing file", [&] { fs::rename(dir / "in", dir / "old"); }, kMovedIn, "old", false},
      {"rename away", [&] { fs::rename(dir / "old", dir / "sub/away"); }, kMovedOut, "old", false},
      {"remove", [&] { fs::remove(dir / "gone"); }, kDeleted, "gone", false},
      {"symbolic link", [&] { fs::create_symlink(dir / "new", dir / "link"); }, kCreated, "link", true},
      {"directory", [&] { fs::create_directory(dir / "d"); }, kCreated, "d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    // Each step is waited for before the next, so a missing event is reported under the operation
    // that should have caused it.
    ASSERT_TRUE(rec.WaitFor(c.kind, c.name)) << rec.Describe();
    for (const auto& e : rec.Events()) {
      if (e.kind == c.kind && e.name == c.name) {
        EXPECT_EQ(e.link, c.link);
      }
    }
  }
  // Entries below a subdirectory are not the directory's own.
  WriteFile(dir / "sub/deep", "x");
  WriteFile(dir / "marker", "x");
  // The marker is written after sub/deep, so an event for that file would already be recorded.
  ASSERT_TRUE(rec.WaitFor(kClosedWrite, "marker"));
  EXPECT_FALSE(rec.AnyFor("deep")) << rec.Describe();
  EXPECT_FALSE(rec.AnyFor("sub")) << "no event for the subdirectory's own content: " << rec.Describe();
}

TEST(DirWatcherTest, OnlyTheKindsAndNamesAskedForAreDelivered) {
  TempDir dir;
  Recorder rec;
  DirWatcher w({.dir = dir.Path(), .filter = OnlyName("vokt.toml"), .events = kMovedIn | kClosedWrite},
               [&](const WatchEvent& e) { rec.Add(e); });
  ASSERT_TRUE(w.Start());
  WriteFile(dir / "other.toml", "x");
  WriteFile(dir / "vokt.toml.tmp", "x");
  fs::rename(dir / "vokt.toml.tmp", dir / "vokt.toml");  // moved in
  WriteFile(dir / "vokt.toml", "y");                      // modified (not asked for) and closed
  fs::remove(dir / "vokt.toml");                          // deleted: not asked for
  WriteFile(dir / "vokt.toml.tmp", "z");
  fs::rename(dir / "vokt.toml.tmp", dir / "vokt.toml");  // moved in again
  // The second move is the last operation and serves as the marker: once it is there, whatever
  // came from the steps before it is recorded too.
  ASSERT_TRUE(rec.WaitFor(kMovedIn, "vokt.toml", 0, 10s, 2)) << rec.Describe();
  for (const auto& e : rec.Events()) {
    EXPECT_EQ(e.name, "vokt.toml");
    EXPECT_TRUE(e.kind == kMovedIn || e.kind == kClosedWrite) << e.kind;
  }
  // Only the direct write of vokt.toml counts. The two writes of the .tmp file also close it, but
  // under a name the filter rejects.
  EXPECT_EQ(rec.Count(kClosedWrite, "vokt.toml"), 1u);
}

TEST(DirWatcherTest, LinksAreReportedOrSkipped) {
  TempDir dir;
  WriteFile(dir / "target", "x");
  Recorder report, skip;
  DirWatcher r({.dir = dir.Path(), .filter = {}, .events = kCreated | kMovedIn, .links = Links::kReport},
               [&](const WatchEvent& e) { report.Add(e); });
  DirWatcher s({.dir = dir.Path(), .filter = {}, .events = kCreated | kMovedIn, .links = Links::kSkip},
               [&](const WatchEvent& e) { skip.Add(e); });
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(s.Start());
  fs::create_symlink(dir / "target", dir / "planted");
  fs::create_directories(dir / "sub");
  // The link is made in the subdirectory, so all the watched directory sees of it is the move in,
  // not a creation.
  fs::create_symlink(dir / "target", dir / "sub/next");
  fs::rename(dir / "sub/next", dir / "swapped");  // a link moved in
  WriteFile(dir / "plain.log", "x");
  // Each watcher has its own inotify descriptor, and order holds only within one, so the marker is
  // waited for on both.
  ASSERT_TRUE(report.WaitFor(kCreated, "plain.log"));
  ASSERT_TRUE(skip.WaitFor(kCreated, "plain.log"));
  EXPECT_EQ(report.Count(kCreated, "planted"), 1u);
  EXPECT_EQ(report.Count(kMovedIn, "swapped"), 1u);
  EXPECT_FALSE(skip.AnyFor("planted")) << skip.Describe();
  EXPECT_FALSE(skip.AnyFor("swapped")) << skip.Describe();
}

TEST(DirWatcherTest, StartFailsWithTheErrnoText) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  size_t fds = entriesOf("/proc/self/fd");
  struct Case {
    std::string dir;
    std::string text;
  };
  // The message is "watch", the directory and the errno text. The file case shows that an existing
  // path of the wrong type is refused at Start. ENOENT gives kNotFound, ENOTDIR kInternal.
  for (const Case& c : {Case{dir / "missing", "watch " + dir / "missing" + ": No such file or directory"},
                        Case{dir / "file", "watch " + dir / "file" + ": Not a directory"}}) {
    DirWatcher w({.dir = c.dir}, [](const WatchEvent&) {});
    auto ok = w.Start();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Text(), c.text);
    EXPECT_EQ(ok.error().Kind(), c.text.ends_with("No such file or directory") ? ErrorKind::kNotFound
                                                                                : ErrorKind::kInternal);
  }
  EXPECT_EQ(entriesOf("/proc/self/fd"), fds) << "a failed start keeps no descriptor";
}

TEST(DirWatcherTest, StopLeavesNoThreadOrDescriptor) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  const size_t threads = static_cast<size_t>(ordanix::testing::ThreadBaseline());
  const size_t fds = entriesOf("/proc/self/fd");
  {
    // Declared before the watchers so that it is destroyed after them; their threads call into it
    // until they are stopped.
    Recorder rec;
    std::vector<std::unique_ptr<DirWatcher>> watchers;
    // Watchers 0 and 2 are both on a/, watcher 1 is on b/. Later counts of events depend on this.
    for (const char* d : {"a", "b", "a"}) {
      watchers.push_back(std::make_unique<DirWatcher>(WatchSpec{.dir = dir / d, .events = kCreated},
                                                      [&](const WatchEvent& e) { rec.Add(e); }));
      ASSERT_TRUE(watchers.back()->Start());
    }
    // A further directory shares the watcher's thread and inotify descriptor, so the counts below
    // stay at three threads and six descriptors.
    ASSERT_TRUE(watchers[0]->AddDir({.dir = dir / "b", .events = kCreated}));
    watchers[1]->SetTimer(std::chrono::steady_clock::now() + 1h, [] {});  // pending: Stop must not wait for it
    EXPECT_EQ(entriesOf("/proc/self/task"), threads + 3);
    EXPECT_EQ(entriesOf("/proc/self/fd"), fds + 6) << "an inotify descriptor and an eventfd each";
    WriteFile(dir / "a/f", "x");
    ASSERT_TRUE(rec.WaitFor(kCreated, "f"));

    watchers[0]->Stop();
    watchers[0]->Stop();  // twice is harmless
    // The kernel can list a joined thread in /proc for a moment longer, so the count is given time
    // to settle. Descriptors are closed by the time Stop returns and are compared at once.
    EXPECT_TRUE(ordanix::testing::ThreadCountSettlesAt(static_cast<int>(threads + 2)));
    // Two of the six are gone, the stopped watcher's inotify descriptor and its eventfd.
    EXPECT_EQ(entriesOf("/proc/self/fd"), fds + 4);
    // Started again, it watches again.
    ASSERT_TRUE(watchers[0]->Start());
    WriteFile(dir / "a/g", "x");
    // Both watchers on a/ report with handle 0, the one of the directory given to the constructor,
    // so two equal events are expected.
    EXPECT_TRUE(rec.WaitFor(kCreated, "g", 0, 10s, 2)) << "the restarted watcher and the other on a/ both see it";
    watchers[1]->Stop();
    // The destructors stop the rest.
  }
  DirWatcher never({.dir = dir / "a"}, [](const WatchEvent&) {});
  never.Stop();  // without Start
  // `never` is still alive here, so the counts also show that a watcher not started holds no
  // thread or descriptor.
  EXPECT_TRUE(ordanix::testing::ThreadCountSettlesAt(static_cast<int>(threads)));
  EXPECT_EQ(entriesOf("/proc/self/fd"), fds);
}

TEST(DirWatcherTest, FurtherDirectoriesCarryTheirHandles) {
  TempDir dir;
  for (const char* d : {"main", "other", "shared"}) fs::create_directories(dir / d);
  Recorder rec;
  DirWatcher w({.dir = dir / "main", .events = kCreated | kDeleted}, [&](const WatchEvent& e) { rec.Add(e); });
  ASSERT_TRUE(w.Start());
  auto other = w.AddDir({.dir = dir / "other", .events = kCreated});
  // One directory under two specs: one inotify watch, each spec with its own filter.
  auto logs = w.AddDir({.dir = dir / "shared", .filter = [](std::string_view n) { return n.ends_with(".log"); },
                        .events = kCreated});
  auto gz = w.AddDir({.dir = dir / "shared", .filter = [](std::string_view n) { return n.ends_with(".gz"); },
                      .events = kCreated});
  ASSERT_TRUE(other && logs && gz);
  // Four different values, with 0 standing for the constructor's directory. Events could not be
  // told apart by origin if two were equal.
  EXPECT_EQ(std::set<int>({0, *other, *logs, *gz}).size(), 4u);
  // A failed AddDir leaves the running watcher as it was; the events below still come.
  EXPECT_FALSE(w.AddDir({.dir = dir / "missing"}));

  WriteFile(dir / "other/o", "x");
  WriteFile(dir / "shared/x.log", "x");
  WriteFile(dir / "shared/x.gz", "x");
  ASSERT_TRUE(rec.WaitFor(kCreated, "o", *other));
  ASSERT_TRUE(rec.WaitFor(kCreated, "x.log", *logs));
  ASSERT_TRUE(rec.WaitFor(kCreated, "x.gz", *gz));
  EXPECT_EQ(rec.Count(kCreated, "x.gz", *logs), 0u);
  EXPECT_EQ(rec.Count(kCreated, "x.log", *gz), 0u);

  // Removing one spec of a shared directory keeps the other's events.
  w.RemoveDir(*logs);
  w.RemoveDir(*other);
  WriteFile(dir / "shared/y.log", "x");
  WriteFile(dir / "other/p", "x");
  WriteFile(dir / "shared/y.gz", "x");
  WriteFile(dir / "main/marker", "x");
  // Written after y.log and other/p, and all directories share one descriptor, so events for those
  // two would have come first.
  ASSERT_TRUE(rec.WaitFor(kCreated, "y.gz", *gz)) << rec.Describe();
  ASSERT_TRUE(rec.WaitFor(kCreated, "marker", 0));
  EXPECT_FALSE(rec.AnyFor("y.log")) << rec.Describe();
  EXPECT_FALSE(rec.AnyFor("p")) << rec.Describe();

  // A watched directory that goes away says so once, with its handle.
  fs::remove_all(dir / "shared");
  // The name is empty because the event is about the directory itself.
  ASSERT_TRUE(rec.WaitFor(kDirGone, "", *gz)) << rec.Describe();
  // Removing the marker gives a later event to wait for, after which a second kDirGone would
  // already have been recorded.
  fs::remove(dir / "main/marker");
  ASSERT_TRUE(rec.WaitFor(kDeleted, "marker", 0));
  EXPECT_EQ(rec.Count(kDirGone, "", *gz), 1u);
}

TEST(DirWatcherTest, TimerAndPostedFunctionsRunOnTheWatcherThread) {
  TempDir dir;
  DirWatcher w({.dir = dir.Path()}, [](const WatchEvent&) {});
  ASSERT_TRUE(w.Start());
  std::thread::id loop;
  OnWatcherThread(w, [&] { loop = std::this_thread::get_id(); });
  EXPECT_NE(loop, std::this_thread::get_id());

  // Posted functions run in order.
  std::vector<int> order;
  // `i` is captured by value, as the function runs after the loop has moved on.
  for (int i = 0; i < 5; ++i) w.Post([&order, i] { order.push_back(i); });
  // An empty function used as a barrier: when it has run, so have the five before it.
  OnWatcherThread(w, [] {});
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  // A later timer replaces one not yet run; a timer runs no earlier than asked.
  std::promise<std::thread::id> fired;
  // The first timer was due at 20 ms and the second at 150 ms, so had it been kept it would have
  // run by the time the second fires.
  std::atomic<int> replacedRuns{0};
  auto start = std::chrono::steady_clock::now();
  w.SetTimer(start + 20ms, [&] { replacedRuns++; });
  w.SetTimer(start + 150ms, [&] { fired.set_value(std::this_thread::get_id()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(f.get(), loop);
  EXPECT_EQ(replacedRuns, 0);

  // A cancelled timer does not run; one set from a callback (the settle pattern) does.
  std::atomic<bool> cancelledRan{false};
  w.SetTimer(std::chrono::steady_clock::now() + 20ms, [&] { cancelledRan = true; });
  w.CancelTimer();
  std::promise<void> rearmed;
  OnWatcherThread(w, [&] {
    // Set on the watcher's own thread, where SetTimer must neither block nor be lost although the
    // loop is busy running this very function.
    w.SetTimer(std::chrono::steady_clock::now() + 300ms, [&] { rearmed.set_value(); });
  });
  ASSERT_EQ(rearmed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(cancelledRan);
}

// Empty, but not the same as SIG_IGN: an ignored signal does not interrupt a blocking call, while
// a handled one does.
void ignoreSignal(int) {}

TEST(DirWatcherTest, SignalsDoNotEndTheLoop) {
  TempDir dir;
  struct sigaction sa {}, old{};
  sa.sa_handler = ignoreSignal;  // no SA_RESTART: poll and read return EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Recorder rec;
  {
    DirWatcher w({.dir = dir.Path(), .events = kCreated}, [&](const WatchEvent& e) { rec.Add(e); });
    ASSERT_TRUE(w.Start());
    pid_t tid = 0;
    // tgkill needs the kernel's thread id, which a thread can ask only for itself, so the question
    // is posted to the watcher.
    OnWatcherThread(w, [&] { tid = static_cast<pid_t>(syscall(SYS_gettid)); });
    std::atomic<bool> done{false};
    std::thread storm([&] {
      while (!done) {
        // Aimed at the one thread. A signal sent to the process could be handled by another thread
        // and leave the watcher's poll undisturbed.
        syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
        std::this_thread::sleep_for(100us);
      }
    });
    for (int i = 0; i < 200; ++i) WriteFile(dir / ("f" + std::to_string(i)), "x");
    bool all = rec.WaitFor(kCreated, "f199");
    // The storm is stopped and joined before the ASSERT, since leaving with a joinable thread
    // would end the program.
    done = true;
    storm.join();
    ASSERT_TRUE(all) << rec.Describe();
    // f199 was written last, so the other events are in by now. Exactly one each means an
    // interrupted call neither lost an event nor delivered it twice.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(rec.Count(kCreated, "f" + std::to_string(i)), 1u) << i;
  }
  // Put back only after the sender has ended: the default action of SIGUSR1 would kill the
  // process.
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace ordanix::runtime
