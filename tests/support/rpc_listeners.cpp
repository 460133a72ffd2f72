/*
 * Provides loopback endpoints that misbehave in a chosen way: one where connects stall, one that
 * accepts and stays mute, and a port that is closed. The two listener classes set their port only
 * once setup has succeeded, so ok() must be checked before Port() is used. The silent one runs a
 * thread that its destructor wakes and joins before closing the descriptors. A helper that makes a
 * certificate through the openssl program stands apart from these.
 */
#include "support/rpc_listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace ordanix::testsupport {
namespace {

// A listening loopback socket on `port` (0: one the kernel picks), its port in `port`.
int BoundLoopback(int backlog, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  // When port came in as 0, this is where the caller learns the kernel's choice.
  port = ntohs(addr.sin_port);
  return fd;
}

// Starts a non-blocking connect; true when it completed within `ms`.
bool ConnectWithin(int port, int ms, int& fdOut) {
  // The descriptor is handed out even when the connect fails or times out, so the caller must
  // close it whenever it is not negative.
  fdOut = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fdOut < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fdOut, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fdOut, POLLOUT, 0};
  int n;
  do {
    n = poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

}  // namespace

FullBacklogListener::FullBacklogListener() {
  int port = 0;
  // Linux queues one connection more than the backlog, so with 0 the first connect normally
  // completes and the second stalls.
  listenFd_ = BoundLoopback(0, port);
  if (listenFd_ < 0) return;
  // Connect until one connect no longer completes: the accept queue is then full.
  for (int i = 0; i < 16; ++i) {
    int fd = -1;
    const bool done = ConnectWithin(port, 200, fd);
    if (fd >= 0) fillers_.push_back(fd);
    if (!done) {
      // Set only after a connect has stalled; if all 16 complete, the port stays 0 and ok() is
      // false.
      port_ = port;
      return;
    }
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : fillers_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
}

SilentListener::SilentListener() {
  int port = 0;
  listenFd_ = BoundLoopback(128, port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (listenFd_ < 0 || wakeFd_ < 0) return;
  port_ = port;
  // Started last, because Loop reads both descriptors without a lock.
  thread_ = std::thread([this] { Loop(); });
}

SilentListener::~SilentListener() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    // Loop polls without a time limit, so the write above is what ends it. Joining before the
    // closes keeps it from polling closed descriptors, and held_ then needs no lock.
    thread_.join();
  }
  for (int fd : held_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void SilentListener::Loop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake-up is checked before the listener, so waiting connections cannot delay the
    // shutdown.
    if (n < 0 || (p[1].revents & POLLIN)) return;
    if (p[0].revents & POLLIN) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard guard(lock_);
        // Keeping the descriptor open matters: closing it would give the client an end of stream
        // instead of silence.
        held_.push_back(fd);
        accepted_.fetch_add(1);
      }
    }
  }
}

int ClosedLoopbackPort() {
  // Below the kernel's ephemeral range, and below the demo's ports just under it:
  // a port handed out by bind(0) could go to another test's listener while this
  // one is still probed as closed.
  int low = 0;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 0;
    std::fclose(f);
  }
  std::mt19937 pick{std::random_device{}()};
  // With a low end of 32768 the candidates run from 16768 to 24767. The 17024 bound keeps them
  // above the privileged ports; an unreadable range leaves low at 0 and skips to the fallback.
  for (int attempt = 0; low > 17024 && attempt < 100; ++attempt) {
    int port = std::uniform_int_distribution<int>(low - 16000, low - 8001)(pick);
    if (const int fd = BoundLoopback(1, port); fd >= 0) {
      close(fd);
      return port;
    }
  }
  // Fallback: a port of the kernel's choice, or 0 when even that cannot be bound.
  int port = 0;
  const int fd = BoundLoopback(1, port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

bool MakeSelfSignedCert(const std::string& dir, std::string& cert, std::string& key, std::string& error) {
  if (access("/usr/bin/openssl", X_OK) != 0) {
    error = "/usr/bin/openssl not found";
    return false;
  }
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  // Single quotes let dir contain spaces, but it must not contain a single quote itself. Output
  // goes to a log because std::system returns only a status.
  const std::string cmd = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                          key + "' -out '" + cert + "' >'" + dir + "/openssl.log' 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    error = "openssl req failed (see " + dir + "/openssl.log)";
    return false;
  }
  return true;
}

}  // namespace ordanix::testsupport
