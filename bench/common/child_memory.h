// The peak memory a piece of work costs, measured in a forked child so that
// each case starts from the same clean heap:
//
//   auto [kb, outcome] = bench::PeakKbInChild([&](long long& before) {
//     std::string body = make(bytes);
//     before = bench::StatusKb("VmRSS:");   // what the input itself holds
//     return parse(body) ? "ok" : "refused";
//   });
//
// kb is the child's high-water mark (VmHWM) less `before`.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

namespace ordanix::bench {

// A "kB" line of /proc/self/status ("VmRSS:", "VmHWM:"); -1 when missing.
inline long long StatusKb(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = key;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0)
      return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

// Runs `work` in a child; its result text comes back beside the peak. A child
// that could not be made gives {-1, "?"}.
inline std::pair<long long, std::string>
PeakKbInChild(const std::function<std::string(long long &before)> &work) {
  int fds[2];
  if (pipe(fds) != 0)
    return {-1, "?"};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {-1, "?"};
  }
  if (pid == 0) {
    close(fds[0]);
    long long before = 0;
    const std::string what = work(before);
    const std::string line =
        std::to_string(StatusKb("VmHWM:") - before) + " " + what;
    (void)!write(fds[1], line.data(), line.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  const size_t sp = got.find(' ');
  return {std::atoll(got.c_str()),
          sp == std::string::npos ? "?" : got.substr(sp + 1)};
}

} // namespace ordanix::bench
