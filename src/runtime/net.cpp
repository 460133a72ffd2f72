// Non-blocking TCP dial shared by the Redis connection and the RPC transports,
// and the host and authority parts of the URLs made from addresses.
#include "runtime/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/quote.h"

namespace ordanix::net {

std::expected<base::UniqueFd, DialError> OpenStream(int family, int protocol) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (!fd) return std::unexpected(DialError{DialError::Stage::kSocket, errno});
  return fd;
}

std::expected<base::UniqueFd, DialError> StartDial(const sockaddr* addr, socklen_t len, int family, int protocol) {
  auto opened = OpenStream(family, protocol);
  if (!opened) return opened;
  base::UniqueFd fd = std::move(*opened);
  // A signal during a non-blocking connect leaves it under way, as EINPROGRESS does.
  if (::connect(fd.Get(), addr, len) != 0 && errno != EINPROGRESS && errno != EINTR)
    return std::unexpected(DialError{DialError::Stage::kConnect, errno});
  return fd;
}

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
      const auto left = std::chrono::ceil<milliseconds>(*ctx.deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(DialError{DialError::Stage::kTimeout, ETIMEDOUT});
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    }
    if (ctx.stop.stop_possible()) timeout = timeout < 0 ? int(stopSlice.count()) : std::min<int>(timeout, stopSlice.count());
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(DialError{DialError::Stage::kPoll, errno});
    if (n == 0) continue;  // the checks at the top end the wait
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

std::string UrlAuthority(std::string_view host, int64_t port) {
  const bool bare6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out;
  out.reserve(host.size() + 9);
  if (bare6) out += '[';
  out.append(host);
  if (bare6) out += ']';
  out += ':';
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, port);
  out.append(digits, r.ptr);
  return out;
}

namespace {

bool ZoneChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// An IPv6 address with an optional zone ("fe80::1%eth0"), the zone of
// unreserved characters only.
bool Ipv6Literal(std::string_view text) {
  const size_t pct = text.find('%');
  const std::string_view addr = text.substr(0, pct);
  if (pct != std::string_view::npos) {
    const std::string_view zone = text.substr(pct + 1);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), ZoneChar)) return false;
  }
  char buf[INET6_ADDRSTRLEN + 1];
  if (addr.empty() || addr.size() >= sizeof buf) return false;
  addr.copy(buf, addr.size());
  buf[addr.size()] = '\0';
  in6_addr out{};
  return ::inet_pton(AF_INET6, buf, &out) == 1;
}

}  // namespace

Status CheckUrlHost(std::string_view host) {
  const auto refuse = [host](std::string_view why) {
    return Fail(Error("address " + base::Quote(host) + " is not a host: " + std::string(why),
                      ErrorKind::kInvalidInput));
  };
  if (host.empty()) return refuse("it is empty");
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return refuse("it holds a blank or a control byte");
  }
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']') || !Ipv6Literal(host.substr(1, host.size() - 2)))
      return refuse("it is no IPv6 literal in brackets");
    return {};
  }
  if (host.find(':') != std::string_view::npos) {
    if (!Ipv6Literal(host)) return refuse("it holds a port or is no IPv6 literal");
    return {};
  }
  if (host.find_first_of("/\\?#") != std::string_view::npos) return refuse("it holds a path, query or fragment");
  if (host.find_first_of("@%[]") != std::string_view::npos) return refuse("it holds a user part or an escape");
  return {};
}

}  // namespace ordanix::net
