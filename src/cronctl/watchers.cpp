// Directory watchers. Not built yet: both return at once.
#include "cronctl/watchers.h"

namespace ordanix::cronctl {

void WatchLogDir(const std::string&) {}
void WatchArchiveDir(const std::string&) {}

}  // namespace ordanix::cronctl
