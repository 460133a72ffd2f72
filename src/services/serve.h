// The REST API server.
#pragma once

namespace ordanix::services {

// Module set-up at process start: the API's start time and its node-check bound.
void Init();

// Listens on service.ip:service.port and serves until the process ends.
void Serve();

}  // namespace ordanix::services
