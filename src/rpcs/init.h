// Set-up of the RPC client at process start.
#pragma once

namespace ordanix::rpcs {

// Makes the two shared transports (short and configured); reads
// service.dialer_timeout once.
void Init();

}  // namespace ordanix::rpcs
