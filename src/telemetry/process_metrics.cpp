// Process metrics from /proc (see process_metrics.h).
//
// /proc/<pid>/stat: the command name is in parentheses and may hold blanks and
// parentheses itself, so the fields are counted from the last ')'.
#include "telemetry/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace ordanix::telemetry {
namespace {

// Gathers one process's CPU, memory, descriptor and start-time figures from procfs and turns them
// into metric families. Collect calls ReadProcessStats, which reads the stat text, has
// ParseProcStat cut it into numbers, then adds the boot time and the descriptor figures. The
// reading steps return a Result and the first failure ends the whole read, so a scrape yields
// either all six families or none. Nothing is cached between scrapes.
Result<std::string> ReadSmallFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the read's error is kept before the descriptor is
      // released.
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The test follows the append, so the text can exceed 1 MiB by at most one buffer. What was
    // read so far is returned as a success, not as an error.
    if (out.size() > (1u << 20)) break;  // no /proc file we read is near this
  }
  ::close(fd);
  return out;
}

// Accepts the text only if from_chars consumes all of it: "12" passes, while "", "-1", "12 " and a
// number too large for the type fail. The callers must therefore cut blanks off first.
bool ParseUnsigned(std::string_view s, unsigned long long& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Boot time in seconds since the epoch ("btime" of /proc/stat).
Result<double> BootTime(const std::string& procRoot) {
  auto text = ReadSmallFile(procRoot + "/stat");
  if (!text) return Fail(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    // The views point into `text`, which has to outlive the loop. On a last line without a
    // newline, nl is npos: substr then takes the whole remainder and `rest` becomes empty, which
    // ends the loop.
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("btime ")) {
      unsigned long long v = 0;
      if (ParseUnsigned(line.substr(6), v)) return static_cast<double>(v);
    }
  }
  return Fail("no btime in " + procRoot + "/stat");
}

Result<double> CountOpenFds(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError("open " + dir, errno));
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    // Descriptors are listed under their numbers, so skipping names that begin with a dot drops
    // just "." and "..".
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // The directory's own descriptor is among those counted when it is our own.
  return n;
}

// The soft "Max open files" of /proc/<pid>/limits; -1 for unlimited.
Result<double> MaxFds(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return Fail(text.error());
  size_t at = text->find("Max open files");
  if (at == std::string::npos) return Fail("no open files limit in " + path);
  // 14 is the length of "Max open files". The soft limit is the first column after it: from "Max
  // open files   1024   4096   files" the code takes "1024".
  std::string_view rest = std::string_view(*text).substr(at + 14);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view soft = rest.substr(0, rest.find(' '));
  if (soft == "unlimited") return -1.0;
  unsigned long long v = 0;
  if (!ParseUnsigned(soft, v)) return Fail("unreadable open files limit in " + path);
  return static_cast<double>(v);
}

// Builds a family holding a single metric without labels. The value must go into the member that
// matches the type, because that is the one a serializer reads.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type, double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace

Result<ProcessStats> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize) {
  // For "7 (a) b) S 1" the search from the right leaves " S 1", so the state comes first whatever
  // the name contains.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Fail("stat: no command name", ErrorKind::kInvalidInput);
  std::string_view rest = stat.substr(close + 1);
  // Fields after the name, counted from 3 (the state) as proc(5) numbers them.
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Field 14 is at index 11. The test for number >= 3 comes first because the subtraction is
  // unsigned and would wrap; a missing field gives false, as an unreadable one does.
  auto field = [&](size_t number, unsigned long long& v) {
    return number >= 3 && number - 3 < fields.size() && ParseUnsigned(fields[number - 3], v);
  };
  unsigned long long utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start) || !field(23, vsize) || !field(24, rss)) {
    return Fail("stat: unreadable fields", ErrorKind::kInvalidInput);
  }
  // sysconf returns -1 on failure, and this value is used as a divisor below.
  if (ticksPerSecond <= 0) ticksPerSecond = 100;
  ProcessStats s;
  // With 100 ticks per second, a utime of 250 and a stime of 50 give 3 seconds.
  s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticksPerSecond);
  // This still counts from boot; ReadProcessStats adds the boot time to make it an epoch time.
  s.startTimeSeconds = static_cast<double>(start) / static_cast<double>(ticksPerSecond);
  s.virtualBytes = static_cast<double>(vsize);
  // The kernel gives resident memory in pages but virtual memory in bytes, so only this one is
  // multiplied: 512 pages of 4096 bytes are 2097152 bytes.
  s.residentBytes = static_cast<double>(rss) * static_cast<double>(pageSize);
  return s;
}

Result<ProcessStats> ReadProcessStats(const std::string& procRoot, const std::string& pid) {
  const std::string dir = procRoot + "/" + pid;
  auto stat = ReadSmallFile(dir + "/stat");
  if (!stat) return Fail(stat.error());
  auto s = ParseProcStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  if (!s) return Fail(Error::Wrap(dir + "/stat", s.error()));
  auto boot = BootTime(procRoot);
  if (!boot) return Fail(boot.error());
  s->startTimeSeconds += *boot;
  // Listing another user's descriptors usually needs extra privileges. A refusal here fails the
  // whole read, although the CPU and memory figures are already known.
  auto open = CountOpenFds(dir + "/fd");
  if (!open) return Fail(open.error());
  s->openFds = *open;
  auto max = MaxFds(dir + "/limits");
  if (!max) return Fail(max.error());
  s->maxFds = *max;
  return s;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  auto s = ReadProcessStats(procRoot_, pid_);
  // The error is dropped here, so a failed read shows up only as absent metrics.
  if (!s) return {};
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // CPU time only accumulates, hence a counter; the other five are gauges.
  out.push_back(Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                       MetricType::Counter, s->cpuSeconds));
  out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, s->maxFds));
  out.push_back(Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, s->openFds));
  out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                       s->residentBytes));
  out.push_back(Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                       MetricType::Gauge, s->startTimeSeconds));
  out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                       s->virtualBytes));
  return out;
}

}  // namespace ordanix::telemetry
