// The rotating file: backups named by UTC time, compressed, pruned by count and
// age; entries never lost or torn across rotations and threads.
#include "log/rotating_file.h"

#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "log_test_util.h"
#include "support/process.h"

namespace ordanix::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testutil::ListNames;
using testutil::ParseLine;
using testutil::ReadGzip;
using testutil::ReadPlain;
using testutil::SplitLines;

const std::regex kGzBackup(R"(ordanix-(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3})\.log\.gz)");

std::string Stamp(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t sec = ms / 1000;
  tm parts{};
  gmtime_r(&sec, &parts);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &parts);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms % 1000));
  return buf;
}

class RotationTest : public ::testing::Test {
 protected:
  Rotation Settings(int64_t maxBytes) const {
    Rotation r;
    r.file = file_;
    r.maxSizeBytes = maxBytes;
    return r;
  }
  // Every line of the backups (oldest first) and then of the live file.
  std::vector<std::string> AllLines() const {
    std::map<std::string, std::string> backups;  // stamp -> name; stamps sort by time
    for (const auto& name : ListNames(dir_.Path())) {
      std::smatch m;
      if (std::regex_match(name, m, kGzBackup)) backups[m[1]] = name;
    }
    std::vector<std::string> lines;
    for (const auto& [stamp, name] : backups) {
      for (auto& l : SplitLines(ReadGzip(dir_ / name))) lines.push_back(std::move(l));
    }
    for (auto& l : SplitLines(ReadPlain(file_))) lines.push_back(std::move(l));
    return lines;
  }
  void MakeGzBackup(Clock::time_point t, const std::string& content) const {
    const std::string plain = dir_ / ("ordanix-" + Stamp(t) + ".log");
    testing::WriteFile(plain, content, 0600);
    ASSERT_TRUE(rotation::CompressFile(plain, plain + ".gz"));
  }

  testing::TempDir dir_;
  const std::string file_ = dir_ / "ordanix.log";
};

TEST_F(RotationTest, SizeLimitInMegabytes) {
  struct Case {
    int64_t mb;
    int64_t bytes;
  };
  for (const Case c : {Case{1, 1048576}, Case{128, 128LL << 20}, Case{0, 128LL << 20}, Case{-5, 128LL << 20},
                       Case{3000, 3000LL << 20}}) {
    Rotation r;
    r.file = file_;
    r.maxSizeMB = c.mb;
    EXPECT_EQ(Sink(r).MaxBytes(), c.bytes) << c.mb << " MB";
  }
}

TEST_F(RotationTest, RenamesToUtcStampedBackupAndCompresses) {
  auto logger = NewLogger("ordanix", Level::Info, Settings(1024), false, true);
  const auto start = Clock::now();
  for (int i = 0; i < 100; ++i) logger->Info("rotation entry", Int("seq", i), String("pad", std::string(40, 'x')));
  logger->Sync();
  const auto end = Clock::now();

  int backups = 0;
  for (const auto& name : ListNames(dir_.Path())) {
    if (name == "ordanix.log") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, kGzBackup)) << "unexpected file " << name;
    ++backups;
    Clock::time_point stamp;
    ASSERT_TRUE(rotation::ParseStamp(m[1].str(), stamp));
    EXPECT_GE(stamp, std::chrono::floor<std::chrono::milliseconds>(start) - 1s) << name;
    EXPECT_LE(stamp, end + 1s) << name << " (the stamp is UTC)";
    const std::string content = ReadGzip(dir_ / name);
    EXPECT_LE(content.size(), 1024u);
    EXPECT_FALSE(content.empty());
    struct stat st;
    ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "backups stay as private as the file";
  }
  EXPECT_GE(backups, 5);
  EXPECT_LE(ReadPlain(file_).size(), 1024u);

  const auto lines = AllLines();
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ParseLine(lines[i])["seq"], i);
}

TEST_F(RotationTest, KeepsThirtyBackups) {
  const auto now = Clock::now();
  for (int i = 0; i < 35; ++i) MakeGzBackup(now - std::chrono::minutes(i + 1), "old " + std::to_string(i) + "\n");
  testing::WriteFile(file_, std::string(2000, 'z') + "\n", 0600);  // already past the limit: the first entry rotates

  auto logger = NewLogger("ordanix", Level::Info, Settings(1024), false, true);
  logger->Info("fresh");
  logger->Sync();

  std::set<std::string> kept;
  for (const auto& name : ListNames(dir_.Path())) {
    if (name != "ordanix.log") kept.insert(ReadGzip(dir_ / name));
  }
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_TRUE(kept.count(std::string(2000, 'z') + "\n")) << "the newest backup is the rotated file";
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(kept.count("old " + std::to_string(i) + "\n")) << i;
  for (int i = 29; i < 35; ++i) EXPECT_FALSE(kept.count("old " + std::to_string(i) + "\n")) << i;
  EXPECT_EQ(ParseLine(SplitLines(ReadPlain(file_)).at(0))["msg"], "fresh");
}

TEST_F(RotationTest, DropsBackupsOlderThanFifteenDays) {
  const auto now = Clock::now();
  MakeGzBackup(now - std::chrono::hours(24 * 16), "sixteen days\n");
  MakeGzBackup(now - std::chrono::hours(24 * 14), "fourteen days\n");
  testing::WriteFile(file_, std::string(2000, 'z') + "\n", 0600);

  auto logger = NewLogger("ordanix", Level::Info, Settings(1024), false, true);
  logger->Info("fresh");
  logger->Sync();

  std::set<std::string> kept;
  for (const auto& name : ListNames(dir_.Path())) {
    if (name != "ordanix.log") kept.insert(ReadGzip(dir_ / name));
  }
  EXPECT_EQ(kept, (std::set<std::string>{"fourteen days\n", std::string(2000, 'z') + "\n"}));
}

TEST_F(RotationTest, CompressesAnUncompressedBackupLeftBehind) {
  // A process that died between rename and compression leaves a plain backup.
  const std::string plain = dir_ / ("ordanix-" + Stamp(Clock::now() - 1h) + ".log");
  testing::WriteFile(plain, "left behind\n", 0600);
  auto logger = NewLogger("ordanix", Level::Info, Settings(1 << 20), false, true);
  logger->Info("no rotation needed");
  logger->Sync();
  struct stat st;
  EXPECT_NE(stat(plain.c_str(), &st), 0) << "the plain backup is removed";
  EXPECT_EQ(ReadGzip(plain + ".gz"), "left behind\n");
  EXPECT_EQ(SplitLines(ReadPlain(file_)).size(), 1u);
}

TEST_F(RotationTest, EntryLargerThanTheLimitIsWrittenWhole) {
  auto logger = NewLogger("ordanix", Level::Info, Settings(200), false, true);
  logger->Info("small");
  const std::string big(1000, 'b');
  logger->Info(big);
  logger->Info("after");
  logger->Sync();
  const auto lines = AllLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(ParseLine(lines[0])["msg"], "small");
  EXPECT_EQ(ParseLine(lines[1])["msg"], big);
  EXPECT_EQ(ParseLine(lines[2])["msg"], "after");
}

TEST_F(RotationTest, RotationsWithinOneMillisecondLoseNothing) {
  Rotation r = Settings(1);  // every entry starts a new file
  r.maxBackups = 0;          // keep all
  r.maxAgeDays = 0;
  auto logger = NewLogger("ordanix", Level::Info, r, false, true);
  for (int i = 0; i < 200; ++i) logger->Info("burst", Int("seq", i));
  logger->Sync();
  const auto lines = AllLines();
  ASSERT_EQ(lines.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ParseLine(lines[i])["seq"], i);
}

TEST_F(RotationTest, ConcurrentWritersNeverTearOrLoseLines) {
  Rotation r = Settings(16 * 1024);
  r.maxBackups = 0;
  r.maxAgeDays = 0;
  auto logger = NewLogger("ordanix", Level::Info, r, false, true);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger->Info("concurrent entry", Int("thread", t), Int("seq", i),
                       String("text", std::string(static_cast<size_t>(i % 200), 'a' + t)));
        }
      });
    }
  }
  logger->Sync();
  const auto lines = AllLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto j = ParseLine(line);
    ASSERT_TRUE(j.is_object());
    const int t = j["thread"];
    EXPECT_EQ(j["seq"], next[t]) << "entries of one thread stay in order";
    next[t] = j["seq"].get<int>() + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST(StampTest, ParsesOnlyTheBackupForm) {
  Clock::time_point t;
  ASSERT_TRUE(rotation::ParseStamp("2024-03-05T06-07-09.123", t));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(), 1709618829123);
  for (const char* bad : {"2024-03-05T06:07:09.123", "2024-13-05T06-07-09.123", "2024-02-30T06-07-09.123",
                          "2024-03-05T06-07-09", "x024-03-05T06-07-09.123", ""}) {
    EXPECT_FALSE(rotation::ParseStamp(bad, t)) << bad;
  }
}

}  // namespace
}  // namespace ordanix::log
