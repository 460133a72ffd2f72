#include "support/listen_block.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace ordanix::testsupport {
namespace {

int ListenOn(int port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

NeverAnsweringPorts::NeverAnsweringPorts(int count, int backlog) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000 - count);
  for (int attempt = 0; attempt < 200 && first_ == 0; ++attempt) {
    const int base = pick(rng);
    for (int p = base; p < base + count; ++p) {
      const int fd = ListenOn(p, backlog);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    if (static_cast<int>(fds_.size()) == count) {
      first_ = base;
      break;
    }
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
}

NeverAnsweringPorts::~NeverAnsweringPorts() {
  for (int fd : fds_) close(fd);
}

}  // namespace ordanix::testsupport
