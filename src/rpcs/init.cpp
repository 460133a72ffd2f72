#include "rpcs/init.h"

namespace ordanix::rpcs {

void Init() {}

}  // namespace ordanix::rpcs
