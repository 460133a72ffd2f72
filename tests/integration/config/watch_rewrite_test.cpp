// Rewriting the configuration in place while the loader watches it: every record
// the program publishes must equal one complete version of the file.
//
// The writer rewrites vokt.toml many times, each time in pieces with short pauses
// (truncate then write; open with O_TRUNC; or a first write and then appends from a
// second open, as `echo > f; echo >> f` does), with gaps between versions that are
// sometimes shorter and sometimes just longer than the settle time, so that reads
// also meet a writer that starts again. The program is config_probe, which loads
// as the daemon does and prints the masked record after every reload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "config/watch.h"
#include "support/process.h"

namespace ordanix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultRewrites = 300;
#else
constexpr int kDefaultRewrites = 1000;
#endif

// Version n sets keys in several sections, with values of varying length, and ends
// with a sentinel: a cut anywhere shows in the record.
std::string version(int n) {
  std::string pad(static_cast<size_t>(n % 13), 'x');
  return "# version " + std::to_string(n) + "\n[cron]\nendpoint_dir = \"/ep/" + std::to_string(n) + pad +
         "\"\ncron_index_interval = " + std::to_string(10000 + n) + "\n[api]\nserver = \"s" + std::to_string(n) +
         ".local\"\nport = " + std::to_string(20000 + n) + "\n[db]\nhost = \"db-" + std::to_string(n) +
         "\"\nplain = false\n[redis]\nport = " + std::to_string(31000 + n) + "\n[push]\njob_name = \"end-" +
         std::to_string(n) + "\"\n";
}

// The tokens of version n in the printed record, in its order (redis before db).
std::vector<std::string> tokens(int n) {
  std::string pad(static_cast<size_t>(n % 13), 'x');
  return {" EndpointDir:/ep/" + std::to_string(n) + pad + " ",
          " CronIndexInterval:" + std::to_string(10000 + n) + " ",
          " Server:s" + std::to_string(n) + ".local ",
          " Port:" + std::to_string(20000 + n) + " ",
          " Port:" + std::to_string(31000 + n) + " ",
          " Host:db-" + std::to_string(n) + " ",
          " JobName:end-" + std::to_string(n) + " "};
}

// The whole printed record of version n, from that of a version known to be whole.
std::string expectedRecord(const std::string& reference, int refVersion, int n) {
  std::string out = reference;
  auto from = tokens(refVersion), to = tokens(n);
  size_t at = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    at = out.find(from[i], at);
    if (at == std::string::npos) return "";
    out.replace(at, from[i].size(), to[i]);
    at += to[i].size() - 1;  // the blank after a token may open the next
  }
  return out;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes `text` over `path` in place, in pieces, in one of three ways.
void rewrite(const std::string& path, const std::string& text, int style, std::mt19937& rng) {
  std::uniform_int_distribution<size_t> cut(1, text.size() - 1);
  std::vector<size_t> cuts = {0, cut(rng), cut(rng), cut(rng), text.size()};
  std::sort(cuts.begin(), cuts.end());
  std::uniform_int_distribution<int> pauseUs(0, 3000);
  auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng))); };
  int fd = open(path.c_str(), O_WRONLY | (style == 1 ? O_TRUNC : 0) | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  if (style == 0) {
    ASSERT_EQ(ftruncate(fd, 0), 0);
  }
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    if (style == 2 && i == 1) {
      // The rest from a second open, appending: the first close is seen before it.
      close(fd);
      pause();
      fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
    } else if (style == 2 && i == 0) {
      ASSERT_EQ(ftruncate(fd, 0), 0);
    }
    pause();
    writeAll(fd, std::string_view(text).substr(cuts[i], cuts[i + 1] - cuts[i]));
  }
  close(fd);
}

TEST(WatchRewriteTest, InPlaceRewritesPublishOnlyWholeVersions) {
  int rewrites = kDefaultRewrites;
  if (const char* n = std::getenv("ORDANIX_WATCH_REWRITES")) rewrites = std::max(1, std::atoi(n));
  TempDir root;
  fs::create_directories(root / "bin");
  fs::create_directories(root / "etc");
  fs::copy_file(BuiltProgram("config_probe"), root / "bin/config_probe");
  const std::string conf = root / "etc/vokt.toml";
  WriteFile(conf, version(0));
  RunOptions o;
  o.cwd = root.Path();
  o.env["PROBE_WAIT_SECONDS"] = "600";
  Child child({root / "bin/config_probe", "-c", conf}, o);
  ASSERT_TRUE(child.WaitFor("ready\n", 10s)) << child.Err();

  // Version 1 by atomic rename is whole by construction: the reference record.
  WriteFile(conf + ".tmp", version(1));
  fs::rename(conf + ".tmp", conf);
  ASSERT_TRUE(child.WaitFor(tokens(1)[6], 10s)) << child.Out();
  const size_t firstReload = child.Out().find("Config file changed: ");
  const size_t refStart = child.Out().find("{Cron:", firstReload);
  const size_t refEnd = child.Out().find('\n', refStart);
  ASSERT_NE(refEnd, std::string::npos);
  const std::string reference = child.Out().substr(refStart, refEnd - refStart);
  ASSERT_EQ(expectedRecord(reference, 1, 1), reference) << reference;

  const auto settle = config::kSettleTime;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> percent(0, 99);
  const size_t afterReference = refEnd;
  const int last = rewrites + 1;
  for (int n = 2; n <= last; ++n) {
    rewrite(conf, version(n), n % 3, rng);
    if (HasFatalFailure()) return;
    // Mostly quick successions; sometimes quiet just short of the settle time,
    // sometimes just past it, so that a read can meet the next rewrite.
    int p = percent(rng);
    std::chrono::milliseconds gap = p < 65 ? std::chrono::milliseconds(p % 3)
                                    : p < 92 ? std::chrono::milliseconds(5 + p % 40)
                                             : settle + std::chrono::milliseconds((p - 92) * 12);
    child.WaitFor("\x01 never printed", gap);  // reads the output while waiting
  }
  ASSERT_TRUE(child.WaitFor(tokens(last)[6], 20s)) << "the last version is published";
  child.WaitFor("\x01 never printed", 50ms);

  // Every record published after the reference is one whole version, in order.
  const std::string& out = child.Out();
  int published = 0, prev = 1;
  for (size_t at = out.find("{Cron:", afterReference); at != std::string::npos; at = out.find("{Cron:", at + 1)) {
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string record = out.substr(at, end - at);
    std::smatch m;
    static const std::regex apiPort(R"( Api:\{[^}]* Port:(\d+) )");
    ASSERT_TRUE(std::regex_search(record, m, apiPort)) << record;
    int n = std::stoi(m[1]) - 20000;
    ASSERT_TRUE(n >= 1 && n <= last) << "not a version's record: " << record;
    ASSERT_EQ(record, expectedRecord(reference, 1, n)) << "record " << published << " is not whole version " << n;
    EXPECT_GE(n, prev) << "published out of order";
    prev = n;
    ++published;
  }
  EXPECT_EQ(prev, last);
  RecordProperty("rewrites", rewrites);
  RecordProperty("published", published);
  std::printf("%d in-place rewrites, %d records published, all whole\n", rewrites, published);
}

}  // namespace
}  // namespace ordanix::testing
