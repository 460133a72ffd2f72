// Resource limits: the descriptor limit raised to its hard bound.
#include "runtime/limits.h"

#include <cerrno>

namespace ordanix {

Result<rlim_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(ErrnoError("getrlimit RLIMIT_NOFILE", errno));
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  rlim_t wanted = lim.rlim_max;
  lim.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(ErrnoError("setrlimit RLIMIT_NOFILE", errno));
  return wanted;
}

}  // namespace ordanix
