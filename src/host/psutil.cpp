// The command-backed readings (task counts and CPU shares from `top`, process
// rows from `ps`), their parsers, and the two entry points.
//
// Commands run as `<shell> -c <fixed line>` with standard error joined to the
// captured output; nothing from outside reaches the line. Each run is bounded so
// that a wedged `top` cannot hold a request for ever.
#include "host/psutil.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/split.h"
#include "host/psutil_readers.h"
#include "host/psutil_text.h"
#include "runtime/process.h"

namespace ordanix::host {
namespace psutil {
namespace {

using text::Fields;
using text::Print;
using text::Trim;

// Far above one `top -b -n 1` run; only reached when a command hangs.
constexpr auto kCommandBound = std::chrono::seconds(30);

// A decimal integer with an optional sign, the whole text; 0 otherwise.
int64_t toInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return 0;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

template <class F>
F toFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return 0;
  }
  F v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Runs one fixed command line. Fails only when it cannot start; a non-zero end
// prints `label` with the exit code (-1 for a signal or the bound) and the
// output so far is still returned.
Result<std::string> runCommand(const HostSource& src, std::string_view label, std::string_view line) {
  runtime::SpawnOptions o;
  o.argv = {src.shell, "-c", std::string(line)};
  o.out = runtime::Stream::kCapture;
  o.errToOut = true;
  o.searchPath = src.shell.find('/') == std::string::npos;
  o.captureLimit = 4 << 20;
  auto proc = runtime::Spawn(o);
  if (!proc) return Fail(proc.error());
  auto status = proc->Wait(Ctx::WithTimeout(kCommandBound));
  const int code = status ? status->code : -1;
  if (code != 0) Print(std::string(label) + std::to_string(code) + "\n");
  return proc->Out();
}

}  // namespace

std::string_view PsCommand(std::string_view sortKey) { return sortKey == "cpu" ? kPsCommandByCpu : kPsCommandByRss; }

bool ParseTopTasks(std::string_view out, int64_t& total, int64_t& running) {
  // "Tasks:(.*)total,(.*)running," with greedy groups, leftmost match, '.' not
  // crossing a line end.
  constexpr std::string_view kTasks = "Tasks:", kTotal = "total,", kRunning = "running,";
  size_t from = 0;
  while (from < out.size()) {
    const auto start = out.find(kTasks, from);
    if (start == std::string_view::npos) return false;
    const auto body = start + kTasks.size();
    auto end = out.find('\n', body);
    if (end == std::string_view::npos) end = out.size();
    const auto line = out.substr(body, end - body);
    const auto run = line.rfind(kRunning);
    if (run != std::string_view::npos && run >= kTotal.size()) {
      const auto tot = line.rfind(kTotal, run - kTotal.size());
      if (tot != std::string_view::npos) {
        total = toInt(Trim(line.substr(0, tot)));
        const auto g2 = tot + kTotal.size();
        running = toInt(Trim(line.substr(g2, run - g2)));
        return true;
      }
    }
    // A later "Tasks:" on the same line sees less of it; go to the next line.
    from = end;
  }
  return false;
}

CPUInfo ParseTopCpu(std::string_view out) {
  CPUInfo cpu;
  const auto pieces = base::Split(out, ':');
  if (pieces.size() < 2) return cpu;
  const auto items = base::Split(pieces[1], ',');
  if (items.size() < 5) return cpu;
  // The older form joins number and name with '%' ("1.0%us"), the newer puts a blank between.
  const char sep = items[0].find('%') != std::string_view::npos ? '%' : ' ';
  auto value = [&](size_t i) {
    const auto item = Trim(items[i]);
    return toFloat<float>(item.substr(0, item.find(sep)));
  };
  cpu.User = value(0);
  cpu.System = value(1);
  cpu.Idle = value(3);
  cpu.Iowait = value(4);
  return cpu;
}

void ParsePsLines(std::string_view out, std::string_view filter, int64_t limit, Processes& list) {
  int64_t appended = 0;
  for (const auto line : base::Split(out, '\n')) {
    const auto f = Fields(line);
    if (f.size() < 10) continue;
    if (limit > 0 && appended >= limit) break;
    std::string command;
    for (size_t i = 10; i < f.size(); ++i) {
      if (i > 10) command += ' ';
      command += f[i];
    }
    if (!filter.empty() && command.find(filter) == std::string::npos) continue;
    Process p;
    p.User = f[0];
    p.Pid = toInt(f[1]);
    p.Cpu = toFloat<float>(f[2]);
    p.Mem = toFloat<float>(f[3]);
    p.Vsz = toFloat<double>(f[4]) * 1024;
    p.Rss = toFloat<double>(f[5]) * 1024;
    p.Tty = f[6];
    p.Stat = f[7];
    p.Start = f[8];
    p.Time = f[9];
    p.Command = std::move(command);
    list.push_back(std::move(p));
    ++appended;
  }
}

Status getProcTasks(const HostSource& src, Resources& r) {
  auto out = runCommand(src, "getProcTasks command ", kTopTasksCommand);
  if (!out) return Fail(std::move(out.error()));
  int64_t total = 0, running = 0;
  if (ParseTopTasks(*out, total, running)) {
    r.Cpu.TotalProcs = total;
    r.Cpu.RunningProcs = running;
  }
  return {};
}

Status getCPU(const HostSource& src, Resources& r) {
  auto out = runCommand(src, "getCPU command ", kTopCpuCommand);
  if (!out) return Fail(std::move(out.error()));
  r.Cpu.CPU = ParseTopCpu(*out);
  return {};
}

Status getProcs(const HostSource& src, Processes& list, std::string_view filter, std::string_view sortKey,
                int64_t limit) {
  auto out = runCommand(src, "getProcs command ", PsCommand(sortKey));
  if (!out) return Fail(std::move(out.error()));
  ParsePsLines(*out, filter, limit, list);
  return {};
}

void GetResources(const HostSource& src, Resources& r) {
  // Each reader prints its own failure; none stops the others.
  (void)getHostInfo(src, r);
  (void)getLoadAvg(src, r);
  r.Cpu.LogicalProcessor = logicalProcessors(src);
  (void)getProcTasks(src, r);
  (void)getCPU(src, r);
  (void)getMemoryInfo(src, r);
  (void)getNetworkInfo(src, r);
  (void)getDiskInfo(src, r);
}

}  // namespace psutil

void GetResources(Resources& r) { psutil::GetResources(psutil::HostSource{}, r); }

void GetProcesses(Processes& list, std::string_view filter, std::string_view sortKey, int64_t limit) {
  // A command that cannot start leaves the list as it is; nothing else to report.
  (void)psutil::getProcs(psutil::HostSource{}, list, filter, sortKey, limit);
}

}  // namespace ordanix::host
