// The cron controller: per-tenant cron tasks, the scheduler and the lock back end.
#pragma once

#include "common/error.h"

namespace ordanix::cronctl {

// Opens the main database, starts the scheduler loop and one task per tenant, and
// returns, leaving those tasks running.
Status Run();

}  // namespace ordanix::cronctl
