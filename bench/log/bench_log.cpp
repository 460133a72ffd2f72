// Cost of the daemon's logger: an info entry with five fields written to the
// rotating file (one thread and eight), and an entry below the level. Each is
// printed beside a reference measured in the same run: a bare write(2) of a line
// of the same length to a file in the same directory.
//
//   build/bin/bench_log [--benchmark_repetitions=5] [--benchmark_filter=...] [directory]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "log/logger.h"

namespace {

namespace log = ordanix::log;
using namespace std::chrono_literals;

std::string g_dir;
std::unique_ptr<log::Logger> g_fileLogger;
std::string g_sampleLine;

void LogFive(const log::Logger& l, int64_t i) {
  l.Info("[updateState] rule state synced", log::String("obj_uuid", "5f0c2a1e-8d7b-4c1e-9a3f-0b6d2e4c8a17"),
         log::Int("rules", i), log::Bool("online", true), log::Duration("took", 1234567ns),
         log::String("state", "RUNNING"));
}

void BM_InfoFiveFieldsToFile(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) LogFive(*g_fileLogger, ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoFiveFieldsToFile)->Threads(1)->Threads(8)->UseRealTime();

// The logger's own share: the same entry encoded but written nowhere.
void BM_InfoFiveFieldsEncodeOnly(benchmark::State& state) {
  static const log::Logger encodeOnly("ordanix", log::Level::Info, nullptr, false, true);
  int64_t i = 0;
  for (auto _ : state) LogFive(encodeOnly, ++i);
}
BENCHMARK(BM_InfoFiveFieldsEncodeOnly);

// Reference: the write(2) alone, of a line as long as the logger's, to a file
// opened for appending; threads share the file as the logger's do.
void BM_RawWriteReference(benchmark::State& state) {
  static int fd = -1;
  if (state.thread_index() == 0) {
    fd = ::open((g_dir + "/reference.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
  }
  // Threads start their loops together, after thread 0's set-up.
  for (auto _ : state) {
    if (::write(fd, g_sampleLine.data(), g_sampleLine.size()) < 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ::close(fd);
    ::unlink((g_dir + "/reference.log").c_str());
  }
}
BENCHMARK(BM_RawWriteReference)->Threads(1)->Threads(8)->UseRealTime();

void BM_BelowLevel(benchmark::State& state) {
  // The daemon's logger at its default level, reached the way modules reach it.
  int64_t i = 0;
  for (auto _ : state) {
    log::L().Debug("[updateState] rule state synced", log::String("obj_uuid", "5f0c2a1e-8d7b-4c1e-9a3f-0b6d2e4c8a17"),
                   log::Int("rules", ++i), log::Bool("online", true), log::Duration("took", 1234567ns),
                   log::String("state", "RUNNING"));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BelowLevel);

// Reference for the level test: one increment kept in memory.
void BM_IncrementReference(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_IncrementReference);

class Collect : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double ns = 0;       // real time per iteration
    double perSec = 0;   // items per second, all threads together
  };
  std::map<std::string, Figure> figures;
  Collect() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      Figure f;
      f.ns = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) f.perSec = it->second.value;
      figures[r.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Every line of the live file and its plain backups is a whole JSON object.
int CountTornLines(const std::string& dir) {
  int torn = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.ends_with(".gz") || !name.starts_with("ordanix")) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("{\"level\":\"info\",\"time\":\"") || !line.ends_with("\"state\":\"RUNNING\"}")) ++torn;
    }
  }
  return torn;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/bench-log-XXXXXX";
  g_dir = argc > 1 ? argv[1] : ::mkdtemp(tmpl);
  std::filesystem::create_directories(g_dir);

  log::Rotation r;
  r.file = g_dir + "/ordanix.log";
  r.maxSizeMB = 128;
  g_fileLogger = log::NewLogger("ordanix", log::Level::Info, r, false, true);
  {
    // One entry to learn the line length for the reference.
    log::Rotation probe;
    probe.file = g_dir + "/probe.log";
    auto p = log::NewLogger("ordanix", log::Level::Info, probe, false, true);
    LogFive(*p, 1000000);
    std::ifstream in(probe.file);
    std::getline(in, g_sampleLine);
    g_sampleLine += '\n';
    std::filesystem::remove(probe.file);
  }
  log::SetForTesting(log::NewLogger("ordanix", log::LevelFor(1), log::Rotation{}, false, true));

  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_fileLogger->Sync();

  // With --benchmark_repetitions the medians count.
  auto get = [&](const std::string& name) {
    if (auto it = reporter.figures.find(name + "_median"); it != reporter.figures.end()) return it->second;
    return reporter.figures[name];
  };
  const auto one = get("BM_InfoFiveFieldsToFile/real_time/threads:1");
  const auto eight = get("BM_InfoFiveFieldsToFile/real_time/threads:8");
  const auto raw1 = get("BM_RawWriteReference/real_time/threads:1");
  const auto raw8 = get("BM_RawWriteReference/real_time/threads:8");
  const auto encode = get("BM_InfoFiveFieldsEncodeOnly");
  const auto below = get("BM_BelowLevel");
  const auto inc = get("BM_IncrementReference");
  std::printf("\nline length: %zu bytes\n", g_sampleLine.size());
  if (one.ns > 0 && raw1.ns > 0) {
    std::printf("info, 5 fields, file, 1 thread: %.0f ns per entry (goal <= 2500); bare write(2): %.0f ns; ratio %.2f\n",
                one.ns, raw1.ns, one.ns / raw1.ns);
  }
  if (encode.ns > 0) std::printf("of which encoding (no destination): %.0f ns\n", encode.ns);
  if (eight.perSec > 0 && one.perSec > 0) {
    std::printf("8 threads: %.0f entries/s together = %.0f %% of one thread's %.0f/s (goal >= 60 %%)", eight.perSec,
                100 * eight.perSec / one.perSec, one.perSec);
    if (raw8.perSec > 0 && raw1.perSec > 0) {
      std::printf("; bare write(2) with 8 threads: %.0f %% of one thread's", 100 * raw8.perSec / raw1.perSec);
    }
    std::printf("\n");
  }
  if (below.ns > 0) {
    std::printf("below the level, 5 fields: %.2f ns per entry (goal < 10); an increment: %.2f ns; ratio %.1f\n",
                below.ns, inc.ns, inc.ns > 0 ? below.ns / inc.ns : 0.0);
  }
  const int torn = CountTornLines(g_dir);
  std::printf("torn lines in the file: %d\n", torn);
  if (argc <= 1) std::filesystem::remove_all(g_dir);
  return torn == 0 ? 0 : 1;
}
