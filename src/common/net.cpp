// Non-blocking TCP dial shared by the Redis connection and the RPC transports.
#include "common/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ordanix::net {

// Opens a stream connection without blocking in connect. StartDial gets a socket from OpenStream
// and begins the connect; FinishDial then waits on that descriptor until the handshake ends, the
// context stops or its deadline passes. StartDial hands ownership to its caller as a UniqueFd,
// while FinishDial only borrows the number. A failure carries the stage it came from.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, DialError> OpenStream(int family, int protocol) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (!fd) return std::unexpected(DialError{DialError::Stage::kSocket, errno});
  return fd;
}

std::expected<UniqueFd, DialError> StartDial(const sockaddr* addr, socklen_t len, int family, int protocol) {
  auto opened = OpenStream(family, protocol);
  if (!opened) return opened;
  UniqueFd fd = std::move(*opened);
  // A signal during a non-blocking connect leaves it under way, as EINPROGRESS does.
  if (::connect(fd.Get(), addr, len) != 0 && errno != EINPROGRESS && errno != EINTR)
    return std::unexpected(DialError{DialError::Stage::kConnect, errno});
  return fd;
}

// Reading SO_ERROR also clears it, so the result has to be kept from one call. It means
// "connected" at 0 only once poll has reported the socket.
int DialOutcome(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

std::expected<void, DialError> FinishDial(int fd, const Ctx& ctx, std::chrono::milliseconds stopSlice) {
  using std::chrono::milliseconds;
  for (;;) {
    if (ctx.Stopped()) return std::unexpected(DialError{DialError::Stage::kStopped, 0});
    int timeout = -1;
    if (ctx.deadline) {
      // Rounding up turns a rest of 0.4 ms into 1 ms, so the wait cannot end as a timeout before
      // the deadline.
      const auto left = std::chrono::ceil<milliseconds>(*ctx.deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(DialError{DialError::Stage::kTimeout, ETIMEDOUT});
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    }
    // poll does not notice a stop request, so the wait is sliced: with 5000 ms left and a 200 ms
    // slice it polls 200 ms, then checks again.
    if (ctx.stop.stop_possible()) timeout = timeout < 0 ? int(stopSlice.count()) : std::min<int>(timeout, stopSlice.count());
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(DialError{DialError::Stage::kPoll, errno});
    if (n == 0) continue;  // the checks at the top end the wait
    // poll also wakes for a refused connect, so readiness alone does not mean success.
    if (const int err = DialOutcome(fd); err != 0) return std::unexpected(DialError{DialError::Stage::kConnect, err});
    return {};
  }
}

void SetStreamOptions(int fd, int idleSeconds) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (idleSeconds > 0) {
    const int count = 4;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  }
}

}  // namespace ordanix::net
