// Test helper: log_compress_probe <src> <dst>
// Makes <src> a FIFO holding a few bytes and a writer that never closes it, prints
// "compressing" and compresses <src> to <dst>: the compression blocks for more
// input until the test kills the process, as a kill -9 would in mid-backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "log/rotating_file.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (::mkfifo(argv[1], 0600) != 0) return 3;
  // Read and write: opening does not wait for a peer, and there is always a writer.
  const int fd = ::open(argv[1], O_RDWR);
  if (fd < 0) return 4;
  constexpr std::string_view kLine = "{\"level\":\"info\",\"msg\":\"half a backup\"}\n";
  if (::write(fd, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) return 5;
  std::printf("compressing\n");
  std::fflush(stdout);
  ordanix::log::rotation::CompressFile(argv[1], argv[2]);
  return 6;  // not reached while the writer stays open
}
