// The controller's start-up. Tenant tasks and the scheduler are not built yet:
// Run only reports that it has nothing to start.
#include "cronctl/controller.h"

namespace ordanix::cronctl {

Status Run() { return {}; }

}  // namespace ordanix::cronctl
