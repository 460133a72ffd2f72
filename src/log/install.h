// Replacing the process-wide logger (shared by Init and SetForTesting).
#pragma once

#include <memory>

#include "log/logger.h"

namespace ordanix::log {

// Makes `logger` the one L() returns; the previous one stays alive.
void Install(std::unique_ptr<Logger> logger);

}  // namespace ordanix::log
