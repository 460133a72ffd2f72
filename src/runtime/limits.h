// Process resource limits raised at daemon start.
//
//   if (auto fds = RaiseDescriptorLimit(); !fds) print(fds.error().Text());
#pragma once

#include <sys/resource.h>

#include "base/error.h"

namespace ordanix {

// Raises the soft limit on open descriptors to the hard limit, so that many
// client connections cannot starve the reads of the key file and the .env.
// Returns the soft limit now in force.
Result<rlim_t> RaiseDescriptorLimit();

}  // namespace ordanix
