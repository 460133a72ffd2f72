// Host statistics cost beside its floor: the two `top` runs it cannot avoid.
//
// Each round measures, interleaved so that load changes hit all alike:
//   reference   the two `top` command lines run one after the other through bash
//   resources   GetResources alone (both top runs plus every reader)
//   all         GetResources and GetProcesses in parallel, as a "type all" answer
//   readers     GetResources with a shell that does nothing: the readers' own cost
// and prints the medians and the ratios against the reference.
// Usage: bench_psutil [rounds] (default 15).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/psutil.h"
#include "host/psutil_readers.h"
#include "runtime/process.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace host = ordanix::host;
namespace runtime = ordanix::runtime;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double Time(F&& f) {
  const auto t0 = Steady::now();
  f();
  return Ms(Steady::now() - t0);
}

void RunTop(std::string_view line) {
  runtime::SpawnOptions o;
  o.argv = {"bash", "-c", std::string(line)};
  o.searchPath = true;
  o.out = runtime::Stream::kCapture;
  o.errToOut = true;
  auto r = runtime::RunCapture(o, ordanix::Ctx::WithTimeout(std::chrono::seconds(30)));
  if (!r) std::fprintf(stderr, "reference run failed: %s\n", r.error().Text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<double> reference, resources, all, readers;
  size_t rows = 0, disks = 0, nets = 0;
  const host::psutil::HostSource quiet{.root = "", .shell = "/bin/true"};
  for (int i = 0; i < rounds; ++i) {
    reference.push_back(Time([] {
      RunTop(host::psutil::kTopTasksCommand);
      RunTop(host::psutil::kTopCpuCommand);
    }));
    resources.push_back(Time([&] {
      host::Resources r;
      host::GetResources(r);
      disks = r.Disk.size();
      nets = r.Network.size();
    }));
    all.push_back(Time([&] {
      host::Resources r;
      host::Processes list;
      std::thread procs([&] { host::GetProcesses(list, "", "cpu", 0); });
      host::GetResources(r);
      procs.join();
      rows = list.size();
    }));
    readers.push_back(Time([&] {
      host::Resources r;
      host::psutil::GetResources(quiet, r);
    }));
  }
  const double ref = Median(reference);
  std::printf("psutil: %d rounds, medians (ms); %zu disk rows, %zu network rows, %zu runner rows\n", rounds, disks,
              nets, rows);
  std::printf("  reference: two top runs, serial     %8.2f\n", ref);
  std::printf("  GetResources                         %8.2f  ratio %.3f\n", Median(resources), Median(resources) / ref);
  std::printf("  GetResources + GetProcesses (par.)   %8.2f  ratio %.3f  (goal < 1.2)\n", Median(all),
              Median(all) / ref);
  std::printf("  readers only (shell /bin/true)       %8.2f  ratio %.3f\n", Median(readers), Median(readers) / ref);
  return 0;
}
