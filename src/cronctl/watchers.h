// Watchers of the log directory (files kept private) and of the archive directory
// (kept within its file count).
#pragma once

#include <string>

namespace ordanix::cronctl {

// Each runs for the life of the process on the task that calls it.
void WatchLogDir(const std::string& dir);
void WatchArchiveDir(const std::string& dir);

}  // namespace ordanix::cronctl
