// Watchers of the log directory (files kept private: 0600, archives 0400) and of
// the archive directory (every entry 0400, and within log.max_archive_num
// entries: the oldest goes when a new one comes).
//
//   cronctl::LogDirWatcher logs(cfg->Log.Path);
//   (void)logs.Start();     // watches, then walks on the watcher's thread; failures are already logged
//   ...
//   logs.Stop();            // joins the watcher thread
//
// Modes never follow a symbolic link: a link planted in the directory would
// otherwise hand its target's mode to whoever planted it (the daemon runs as
// root). Links keep their mode (they still count for the archive bound), and
// every change goes through a descriptor opened with O_NOFOLLOW relative to a
// descriptor of its directory, so nothing outside the watched tree is touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "base/component.h"
#include "base/unique_fd.h"
#include "runtime/watch.h"

namespace ordanix::cronctl {

// The part of the last path element from its last "." on; "" when it has none.
std::string ArchiveSuffix(const std::string& path);
bool IsArchive(const std::string& path);  // suffix ".gz" or ".zip", exactly

// Sets the mode of `path` unless it is a symbolic link; failures are ignored.
void SetModeNoFollow(const std::string& path, mode_t mode);

// The walk and the watch shared by the two watchers; each create event is
// handled `delay` later on the watcher's own thread (one timer for all of them,
// since the delay is the same for every event).
class DelayedDirWatcher : public Component {
 public:
  ~DelayedDirWatcher() override;
  Status Start() override;
  void Stop() override;

 protected:
  DelayedDirWatcher(std::string dir, std::chrono::milliseconds delay, const char* createFailure);
  virtual void walk() = 0;
  // An entry made `delay` ago; `link` when it was a symbolic link then.
  virtual void handle(const std::string& name, bool link) = 0;
  const std::string dir_;
  base::UniqueFd dirFd_;  // the watched directory; set by Start

 private:
  void onEvent(const runtime::WatchEvent& e);
  void fire();

  const std::chrono::milliseconds delay_;
  const char* createFailure_;
  std::unique_ptr<runtime::DirWatcher> watcher_;
  std::jthread walker_;  // the walk, only when the watcher could not start
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::string name;
    bool link;
  };
  std::deque<Due> due_;  // touched on the watcher thread only
};

class LogDirWatcher final : public DelayedDirWatcher {
 public:
  explicit LogDirWatcher(std::string dir, std::chrono::milliseconds delay = std::chrono::seconds(1));
  ~LogDirWatcher() override;

 private:
  void walk() override;
  void handle(const std::string& name, bool link) override;
};

class ArchiveDirWatcher final : public DelayedDirWatcher {
 public:
  explicit ArchiveDirWatcher(std::string dir, std::chrono::milliseconds delay = std::chrono::seconds(1));
  ~ArchiveDirWatcher() override;

 private:
  void walk() override;
  void handle(const std::string& name, bool link) override;
};

}  // namespace ordanix::cronctl
