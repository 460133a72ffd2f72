// A stand-in for php that exits at once: it appends its start time (CLOCK_REALTIME,
// nanoseconds) to the file named by STUB_RECORD with one write.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const char* file = std::getenv("STUB_RECORD");
  if (!file) return 0;
  char line[32];
  int n = std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write(fd, line, static_cast<size_t>(n));
    close(fd);
  }
  return 0;
}
