// Watch of the configuration file with inotify.
#pragma once

#include <functional>
#include <string>

namespace ordanix::config {

// Starts a thread that calls onChange() whenever the file at `path` is closed
// after writing, moved in, replaced by a symbolic link, or when the file that a
// symbolic link at `path` points to changes. Removal or moving out of the file, or
// a failure of the watch, ends watching.
void WatchFile(const std::string& path, std::function<void()> onChange);

}  // namespace ordanix::config
