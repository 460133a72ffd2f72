// What the controller prepares at start and every job it starts reads: the child
// environment with its search path, and the back end of the distributed lock
// that keeps one run of a job across the control-centre hosts sharing a console.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "redis/redis.h"
#include "redis/redlock.h"

namespace ordanix::cronctl {

// An entry left out of the search path, and where it came from.
struct DroppedPathEntry {
  std::string entry;
  std::string from;  // "cron.php_path" or "PATH"
};

struct ChildEnv {
  // "NAME=value" entries, one per name: the daemon's environment with PATH set
  // to the search path (a repeated name keeps its last entry, since glibc's
  // getenv would give a child the first).
  std::vector<std::string> entries;
  // cron.php_path, ":", the daemon's PATH before, with only absolute entries:
  // an empty entry means the working directory, and a relative one is found from
  // it, so either would let a file there be run as php. When no entry is left,
  // "/bin:/usr/bin", where a PATH that is not set searches.
  std::string searchPath;
  std::vector<DroppedPathEntry> dropped;  // in the order met
};

// The child environment for the current process environment and `phpPath`.
ChildEnv BuildChildEnv(const std::string& phpPath);

inline constexpr const char* kFallbackSearchPath = "/bin:/usr/bin";

// cron.cron_mode, lower-cased, is "distributed"; read at each call.
bool isDistributedMode();

struct LockBackend {
  // "redis": the client, kept even when its first PING failed so that a Redis
  // that comes up later serves the lock; null only when none could be made
  // (an invalid configuration).
  std::shared_ptr<redis::Redis> redis;
  // "redlock": one client per servers.hosts entry; nothing contacted at start.
  std::shared_ptr<redis::Redlock> redlock;
};

// Fills `out` from the configuration. Outside distributed mode, and for a lock
// type other than "redis" and "redlock", it leaves `out` empty and succeeds.
Status InitRedis(LockBackend& out);

struct SharedState {
  ChildEnv env;
  LockBackend locks;
};

}  // namespace ordanix::cronctl
