// One non-blocking TCP dial, as a start/finish pair; and the host check and
// authority of every URL built from an address and a port.
//
// StartDial opens a non-blocking socket and starts the connect; FinishDial waits
// for it within a context (deadline, stop token) on the calling thread. An event
// loop skips FinishDial: it polls the descriptor for POLLOUT itself and then asks
// DialOutcome. Errors carry the stage and errno, so each caller keeps its own texts.
//
//   auto fd = net::StartDial(ai->ai_addr, ai->ai_addrlen, ai->ai_family);
//   if (!fd) return describe(fd.error());
//   if (auto ok = net::FinishDial(fd->Get(), Ctx::WithTimeout(dialTimeout)); !ok) ...
//   return fd->Release();
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/unique_fd.h"

namespace ordanix::net {

struct DialError {
  enum class Stage {
    kSocket,   // socket() failed; err is errno
    kConnect,  // the connect failed; err is errno or SO_ERROR
    kPoll,     // poll() failed; err is errno
    kTimeout,  // the context's deadline passed first
    kStopped,  // the context's stop token was raised first
  };
  Stage stage;
  int err = 0;
};

// A socket (SOCK_STREAM, non-blocking, close-on-exec) not yet connected, for a
// caller that runs the connect itself (libcurl's open-socket callback).
std::expected<base::UniqueFd, DialError> OpenStream(int family, int protocol = 0);

// A socket (SOCK_STREAM, non-blocking, close-on-exec) whose connect to `addr`
// has started or already succeeded. EINTR and EINPROGRESS count as started.
std::expected<base::UniqueFd, DialError> StartDial(const sockaddr* addr, socklen_t len, int family, int protocol = 0);

// Waits until the connect on `fd` ends, within `ctx`. Retries on EINTR; a stop
// token is noticed within `stopSlice` even when no deadline is near.
std::expected<void, DialError> FinishDial(int fd, const Ctx& ctx,
                                          std::chrono::milliseconds stopSlice = std::chrono::milliseconds(50));

// For event loops: once `fd` polled writable, whether the connect succeeded
// (0) or the errno it failed with.
int DialOutcome(int fd);

// TCP_NODELAY and SO_KEEPALIVE; with `idleSeconds` > 0 also the keep-alive
// idle, interval (the same) and count (4) of the RPC transports.
void SetStreamOptions(int fd, int idleSeconds = 0);

// "host:port" for a URL, an IPv6 literal in brackets ("[::1]:10951"); a host
// already in brackets is kept as it is. Every URL made from an address and a
// port takes its authority from here.
std::string UrlAuthority(std::string_view host, int64_t port);

// Whether `host` can stand as the host of a URL as it is: a name, an IPv4 text,
// or an IPv6 literal (bare or in brackets, a zone allowed). Refused
// (kInvalidInput): an empty text, blanks and control bytes, and any user, port,
// path, query or fragment part or escape ('@', ':' outside an IPv6 literal, '/',
// '\\', '?', '#', '%' outside a zone, brackets around anything else).
Status CheckUrlHost(std::string_view host);

}  // namespace ordanix::net
