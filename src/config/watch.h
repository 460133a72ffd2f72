// The watch of the configuration file, an owned part of the daemon.
//
// onChange() runs on the watch's thread when the file was written and has then
// been quiet for the settle time, when a file is moved in under its name (an
// atomic replace: at once, no settle), when a symbolic link at its path is made
// or re-pointed, and when the file such a link points to changes. Removing or
// moving the file away, or losing its directory, ends watching.
//
// Why a settle time: editors, `cp` and scripts write in place in several calls
// (truncate, then write); a read between them sees an empty or partial file,
// which may still be valid TOML. 150 ms of quiet covers a writer's short pauses
// and is not felt by someone saving a file.
//
//   config::FileWatch watch(path, [] { reloadFromFile(); });
//   if (auto ok = watch.Start(); !ok) warn(ok.error().Text());
//   ...
//   watch.Stop();
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/component.h"
#include "base/error.h"
#include "runtime/watch.h"

namespace ordanix::config {

inline constexpr std::chrono::milliseconds kSettleTime{150};

class FileWatch : public Component {
 public:
  FileWatch(std::string path, std::function<void()> onChange, std::chrono::milliseconds settle = kSettleTime);
  ~FileWatch() override;

  // Sets the watches up before it returns, so no change after loading is missed;
  // fails (errno text) when the file's directory cannot be watched.
  Status Start() override;
  void Stop() override;

  // For onChange(), after it read the file: true when the file is still the one
  // found quiet (same inode, size, change and modification times). A false answer
  // means a writer came back during the read; the watch calls onChange() again
  // once the file is quiet, so the read can be dropped.
  bool Unchanged() const;

 private:
  struct Stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
    bool operator==(const Stamp& o) const;
  };
  static std::optional<Stamp> stampOf(const std::string& path);

  void onEvent(const runtime::WatchEvent& e);
  void onFileDirEvent(const runtime::WatchEvent& e);
  void onTargetDirEvent(const runtime::WatchEvent& e);
  void armSettle();
  void changeNow();
  void readAfter(std::chrono::milliseconds delay);
  void fire();
  bool retarget();
  void watchTarget();
  void end();

  std::string file_;  // absolute, cleaned
  std::string fileBase_;
  std::function<void()> onChange_;
  std::chrono::milliseconds settle_;
  runtime::DirWatcher watcher_;
  bool started_ = false;  // Start and Stop are the owner's, on one thread

  // Used on the watcher's thread only.
  std::string target_;  // what a symbolic link at file_ resolves to; "" when file_ is no link
  int targetDir_ = -1;  // watcher handle of target_'s directory
  bool ended_ = false;
  std::optional<Stamp> quiet_;  // the file as onChange() is to read it
};

// The configuration watch the loader started (nullptr before, or when none could
// be started). The config module keeps it for the life of the process, as it keeps
// the record; the program stops it at shut-down.
FileWatch* ConfigWatch();

// Makes and starts the configuration watch for the loader, stopping an earlier one.
Status StartConfigWatch(const std::string& path, std::function<void()> onChange);

// For the loader's change hook: ConfigWatch()->Unchanged(); true without a watch.
bool ConfigFileUnchanged();

}  // namespace ordanix::config
