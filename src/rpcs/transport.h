// HTTP transports of the RPC client, on libcurl.
//
// Every transport: TLS 1.2 or later without certificate or host checks, 2 s for
// the TLS handshake, 5 s for the response headers counted from the end of the
// upload, no proxy whatever the environment says, TCP keep-alive, no overall limit
// on a request. They differ in the connect bound and in whether connections are
// kept for later calls.
//
// libcurl keeps connections per handle and a handle serves one thread at a time,
// so a reusing transport keeps a pool of idle handles (each with its live
// connections); a call takes one or makes a new one, and gives it back after.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ordanix::rpcs {

inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{2000};
inline constexpr std::chrono::milliseconds kResponseHeaderTimeout{5000};
inline constexpr std::chrono::milliseconds kShortDialTimeout{3000};
inline constexpr std::chrono::milliseconds kScheduleServerDialTimeout{20000};
// A reply larger than this is refused rather than held in memory.
inline constexpr size_t kMaxReplyBytes = 64u << 20;

struct TransportOptions {
  std::chrono::milliseconds dialTimeout{kShortDialTimeout};
  bool reuse = true;        // keep connections (and handles) for later calls
  size_t idleHandles = 64;  // handles kept for reuse; more calls at once still run
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // POSTs `body` as text/xml and returns the reply body of a 2xx answer. Safe to
  // call from many threads at once.
  Result<std::string> Post(const std::string& url, std::string_view body) const;

  const TransportOptions& Options() const { return options_; }

  struct Handle;

 private:
  std::unique_ptr<Handle> Take() const;
  void GiveBack(std::unique_ptr<Handle> h) const;

  TransportOptions options_;
  mutable std::mutex idleLock_;  // guards idle_
  mutable std::vector<std::unique_ptr<Handle>> idle_;
};

// Makes (or remakes) the two shared transports: the short one and the configured
// one with `dialerTimeoutSeconds` (0 or less: 1 s); each keeps up to
// `maxRoutineNum` idle handles. Init() calls it once with the configuration.
void MakeSharedTransports(int64_t dialerTimeoutSeconds, int64_t maxRoutineNum);

// The two shared transports made by Init(); made with the current configuration
// on first use if Init() has not run. They live until the process ends.
const Transport& ShortTransport();
const Transport& ConfiguredTransport();
// A fresh transport for one schedule-server call (20 s connect, no reuse).
std::unique_ptr<Transport> NewScheduleServerTransport();

}  // namespace ordanix::rpcs
