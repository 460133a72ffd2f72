// Consecutive loopback ports that take connections and never answer: each port
// listens and nothing ever accepts, so the kernel completes the handshake into
// the backlog, takes the request into the socket buffer and no byte comes back.
// A probe of such a port waits for its reply-header bound.
#pragma once

#include <vector>

namespace ordanix::testsupport {

class NeverAnsweringPorts {
 public:
  // `count` ports in a row below the ephemeral range, each with `backlog`
  // (capped by net.core.somaxconn); First() is 0 when no such row was free.
  explicit NeverAnsweringPorts(int count, int backlog = 512);
  ~NeverAnsweringPorts();
  NeverAnsweringPorts(const NeverAnsweringPorts&) = delete;
  NeverAnsweringPorts& operator=(const NeverAnsweringPorts&) = delete;

  int First() const { return first_; }
  int Last() const { return first_ + static_cast<int>(fds_.size()) - 1; }

 private:
  int first_ = 0;
  std::vector<int> fds_;
};

}  // namespace ordanix::testsupport
