// A directory watch on inotify: entry events of one or more directories, filtered
// by name, delivered on the watcher's own thread.
//
// It always watches the directory and filters by name: a watch on a file follows
// its inode, so an atomic rename over it or a file made anew under its name would
// go unseen. A one-shot timer and posted functions run on the same thread, so a
// user can wait for quiet (the configuration's settle time) or delay work without
// a thread of its own, and keeps all its state on that one thread.
//
//   runtime::DirWatcher w({.dir = "/var/log/ordanix", .events = runtime::kCreated | runtime::kMovedIn,
//                         .links = runtime::Links::kSkip},
//                        [](const runtime::WatchEvent& e) { chmodSoon(e.name); });
//   if (auto ok = w.Start(); !ok) report(ok.error());  // "watch /var/log/ordanix: No such file or directory"
//   ...
//   w.Stop();  // wakes the loop, joins the thread, closes both descriptors
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/component.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace ordanix::runtime {

// Kinds of events, as bits: a watch asks for a set, an event carries one.
enum WatchKind : uint32_t {
  kCreated = 1u << 0,      // an entry was made (a file opened with O_CREAT, a link, a directory)
  kModified = 1u << 1,     // an entry was written; the writer may not have closed it yet
  kClosedWrite = 1u << 2,  // a file open for writing was closed
  kMovedIn = 1u << 3,      // an entry was renamed into the directory (an atomic replace)
  kMovedOut = 1u << 4,     // an entry was renamed away
  kDeleted = 1u << 5,      // an entry was removed
  // Delivered whatever a watch asks for, with an empty name:
  kOverflow = 1u << 6,  // the kernel's queue overflowed and events were lost
  kDirGone = 1u << 7,   // the directory itself went away; no further events come from it
};

enum class Links {
  kReport,  // events for symbolic links are delivered, with `link` set
  kSkip,    // events for entries that are symbolic links are dropped
};

using NameFilter = std::function<bool(std::string_view name)>;

// A filter that passes one entry name.
NameFilter OnlyName(std::string name);

struct WatchSpec {
  std::string dir;
  NameFilter filter = {};  // empty: every name
  uint32_t events = kCreated | kMovedIn;
  Links links = Links::kReport;
};

struct WatchEvent {
  int dir = 0;        // handle of the directory: 0 for the watcher's own, AddDir's for others
  uint32_t kind = 0;  // one WatchKind
  std::string name;   // the entry's name in that directory
  // The entry was a symbolic link when the event was read (looked at for created,
  // written and moved-in entries only; it may have changed since).
  bool link = false;
};

class DirWatcher : public Component {
 public:
  using Callback = std::function<void(const WatchEvent&)>;

  DirWatcher(WatchSpec spec, Callback onEvent);
  ~DirWatcher() override;
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Watches the configured directory and starts the thread. Fails, with the errno text,
  // when inotify cannot be had or the directory cannot be watched (missing, not a
  // directory, no permission, out of watches). Starting a running watcher does nothing.
  Status Start() override;
  // Wakes the loop, joins the thread and closes the descriptors. Called from a
  // callback, it only asks the loop to end; the owner's later Stop() joins.
  void Stop() override;

  // Also watches another directory (while running); its events carry the handle
  // returned. A directory watched twice is one inotify watch, filtered per request.
  // Thread-safe.
  Result<int> AddDir(WatchSpec spec);
  void RemoveDir(int handle);

  // Runs `fn` once on the watcher thread at `when`; a later call replaces a timer
  // not yet run. Thread-safe.
  void SetTimer(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  void CancelTimer();
  // Runs `fn` on the watcher thread before it reads further events. Thread-safe;
  // dropped when the watcher stops first.
  void Post(std::function<void()> fn);

 private:
  struct Entry;
  void run(std::stop_token stop);
  void wakeLocked();  // the caller holds stateMutex_
  void readEvents();
  void dispatch(int wd, uint32_t mask, std::string_view name);
  Result<int> addLocked(WatchSpec spec);

  WatchSpec spec_;
  Callback onEvent_;
  base::UniqueFd inotifyFd_;
  base::UniqueFd wakeFd_;  // eventfd: Stop, timers and posts wake the poll through it
  std::jthread thread_;

  std::mutex stateMutex_;  // guards the entries, the timer and the posted functions
  std::map<int, std::shared_ptr<const Entry>> entries_;  // by handle
  int nextHandle_ = 0;
  bool timerArmed_ = false;
  std::chrono::steady_clock::time_point timerAt_;
  std::function<void()> timerFn_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace ordanix::runtime
