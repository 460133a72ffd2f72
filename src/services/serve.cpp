// The REST API. Not built yet: Init and Serve do nothing.
#include "services/serve.h"

namespace ordanix::services {

void Init() {}
void Serve() {}

}  // namespace ordanix::services
