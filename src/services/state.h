// Module state shared by the files of the REST API (not an interface of its own).
#pragma once

#include <functional>

#include "services/base.h"

namespace ordanix::services {

// The refresh set by SetTenantRefresher, or an empty function.
std::function<void()> TenantRefresher();
K8sHandlers CurrentK8sHandlers();

}  // namespace ordanix::services
