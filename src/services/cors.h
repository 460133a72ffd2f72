// Which origins the REST API's CORS filter accepts: service.allowed_origins.
//
// The API has no login and its control routes run as root, so a page from
// anywhere must not drive it through a browser on the console host. The default
// entry "self" accepts the pages the console serves from this host: an origin
// whose host is one of this host's names or addresses, with any scheme and port.
// Names come from gethostname, "localhost" and /etc/hosts (never from DNS: a name
// an outsider controls could resolve to us); addresses from the interfaces.
//
//   policy.allowOrigin = cors::AllowedByConfig;   // reads Cfg() per request
//
// Entries of the list:
//   "self"                     this host, any scheme and port
//   "https://console.example"  that origin exactly (scheme and host without
//                              regard to case; a default port may be left out)
//   "console.example", "[::1]" that host, any scheme and port
// There is no wildcard; an entry that reads as none of these accepts nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace ordanix::services::cors {

// This host's names (lower case) and interface addresses (binary, 4 or 16 bytes).
struct HostIdentity {
  std::vector<std::string> names;
  std::vector<std::string> addresses;
};

// Read now from the system: gethostname, "localhost", the names /etc/hosts gives
// to one of our addresses or to our host name, and getifaddrs.
HostIdentity LocalHost();

// True when `origin` (an Origin header value) is accepted by `allowList`;
// `host` is asked only when a "self" entry is reached.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowList,
                   const std::function<HostIdentity()>& host = LocalHost);

// OriginAllowed against the current service.allowed_origins (read per request,
// so a reload applies).
inline bool AllowedByConfig(std::string_view origin) {
  return OriginAllowed(origin, config::Cfg()->Service.AllowedOrigins);
}

}  // namespace ordanix::services::cors
