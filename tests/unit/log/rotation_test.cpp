// The rotating file: backups named by UTC time, compressed, pruned by count and
// age; entries never lost or torn across rotations and threads.
#include "log/rotating_file.h"

#include <sys/stat.h>

#include <csignal>
#include <limits>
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

// regex_match must cover the whole name, so a plain .log backup or a name with the temp suffix
// after .gz does not match. Group 1 is the bare stamp, in the form that rotation::ParseStamp
// takes.
const std::regex kGzBackup(R"(ordanix-(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3})\.log\.gz)");

// A path without a slash comes back whole: find_last_of gives npos, and npos + 1 wraps to 0.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Builds the stamp of a backup name in UTC. For example, 1709618829123 ms splits into 1709618829 s
// and 123 ms and gives 2024-03-05T06-07-09.123. The tests pass times near the present; before 1970
// the remainder would be negative.
std::string Stamp(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t sec = ms / 1000;
  tm parts{};
  gmtime_r(&sec, &parts);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &parts);
  // strftime returns the length without the terminator, so the milliseconds are written over it.
  // The padding to three digits (7 becomes .007) keeps stamps equally long, which lets them sort
  // by time as plain text.
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms % 1000));
  return buf;
}

class RotationTest : public ::testing::Test {
 protected:
  // Sets the file and the size limit and leaves maxBackups and maxAgeDays at the defaults of
  // Rotation. The tests for thirty backups and fifteen days depend on those defaults.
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
      // Call this after Sync(): a backup that is not yet compressed does not match, and its lines
      // would be missing from the result.
      if (std::regex_match(name, m, kGzBackup)) backups[m[1]] = name;
    }
    std::vector<std::string> lines;
    for (const auto& [stamp, name] : backups) {
      for (auto& l : SplitLines(ReadGzip(dir_ / name))) lines.push_back(std::move(l));
    }
    // The live file goes last because its entries were written after those in the backups.
    for (auto& l : SplitLines(ReadPlain(file_))) lines.push_back(std::move(l));
    return lines;
  }
  // Compresses with the same CompressFile that is under test elsewhere in this suite. A failed
  // ASSERT leaves just this helper, so the calling test carries on.
  void MakeGzBackup(Clock::time_point t, const std::string& content) const {
    const std::string plain = dir_ / ("ordanix-" + Stamp(t) + ".log");
    testing::WriteFile(plain, content, 0600);
    ASSERT_TRUE(rotation::CompressFile(plain, plain + ".gz"));
  }

  // Must stay declared before file_, whose initializer uses it; members are initialized in the
  // order of declaration.
  testing::TempDir dir_;
  const std::string file_ = dir_ / "ordanix.log";
};

// Zero and negative sizes fall back to 128 MB, and sizes whose byte count does not fit into
// int64_t are held at its maximum.
TEST_F(RotationTest, SizeLimitInMegabytes) {
  struct Case {
    int64_t mb;
    int64_t bytes;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Equals 2^43 - 1. Shifted back by 20 it gives 2^63 - 2^20, which still fits; one megabyte more
  // would be 2^63, one past the largest int64_t.
  constexpr int64_t kLargestExact = kMax >> 20;  // 8,796,093,022,207 MB
  for (const Case c : {Case{1, 1048576}, Case{128, 128LL << 20}, Case{0, 128LL << 20}, Case{-5, 128LL << 20},
                       Case{3000, 3000LL << 20}, Case{kLargestExact, kLargestExact << 20},
                       Case{kLargestExact + 1, kMax}, Case{kMax, kMax}}) {
    Rotation r;
    r.file = file_;
    r.maxSizeMB = c.mb;
    EXPECT_EQ(Sink(r).MaxBytes(), c.bytes) << c.mb << " MB";
  }
}

// A limit that wrapped around to a negative or small number would rotate at nearly every entry.
// Here all 2000 entries must end up in the one live file.
TEST_F(RotationTest, SizeLimitPastTheInt64RangeNeverRotates) {
  for (const int64_t mb : {(std::numeric_limits<int64_t>::max() >> 20) + 1, std::numeric_limits<int64_t>::max()}) {
    // Each size gets its own directory; in a shared one the second round would append to the first
    // round's file and the count of 2000 would be off.
    testing::TempDir dir;
    Rotation r;
    r.file = dir / "ordanix.log";
    r.maxSizeMB = mb;
    auto logger = NewLogger("ordanix", Level::Info, r, false, true);
    for (int i = 0; i < 2000; ++i) logger->Info("entry", Int("seq", i));
    logger->Sync();
    EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{"ordanix.log"}) << mb << " MB";
    const auto lines = SplitLines(ReadPlain(r.file));
    ASSERT_EQ(lines.size(), 2000u) << mb << " MB";
    EXPECT_EQ(ParseLine(lines.back())["seq"], 1999);
  }
}

TEST_F(RotationTest, RenamesToUtcStampedBackupAndCompresses) {
  // Message and pad alone take 14 + 40 = 54 bytes per entry, so 100 entries exceed 5400 bytes. At
  // no more than 1024 bytes per file that needs at least six files, hence the five or more backups
  // expected below.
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
    // The stamp carries whole milliseconds while start is finer, so start is floored before the
    // comparison. The second of slack on both sides is far smaller than a time zone offset, so a
    // stamp in local time would fall outside wherever the zone differs from UTC.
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

// The 35 old backups and the rotated file make 36. Thirty stay: the rotated file and old 0 to old
// 28, while old 29 to old 34 are deleted.
TEST_F(RotationTest, KeepsThirtyBackups) {
  const auto now = Clock::now();
  // A higher i means an older backup. The oldest is 35 minutes old, so the age limit plays no part
  // and the count alone decides.
  for (int i = 0; i < 35; ++i) MakeGzBackup(now - std::chrono::minutes(i + 1), "old " + std::to_string(i) + "\n");
  testing::WriteFile(file_, std::string(2000, 'z') + "\n", 0600);  // already past the limit: the first entry rotates

  auto logger = NewLogger("ordanix", Level::Info, Settings(1024), false, true);
  logger->Info("fresh");
  logger->Sync();

  // Backups are told apart by their content, since the name of the freshly rotated one is not
  // known beforehand. Every content is distinct, so the set's size equals the number of backups.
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

// With three backups in all the count limit is far away, so the loss of the sixteen-day-old one
// can come from its age alone.
TEST_F(RotationTest, DropsBackupsOlderThanFifteenDays) {
  const auto now = Clock::now();
  MakeGzBackup(now - std::chrono::hours(24 * 16), "sixteen days\n");
  MakeGzBackup(now - std::chrono::hours(24 * 14), "fourteen days\n");
  // At 2001 bytes the file is past the limit of 1024, so the entry below triggers a rotation and
  // the old content shows up as a backup.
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
  // The limit of 1 MB is far above the single entry written, so the leftover's compression cannot
  // be a side effect of a rotation.
  auto logger = NewLogger("ordanix", Level::Info, Settings(1 << 20), false, true);
  logger->Info("no rotation needed");
  logger->Sync();
  struct stat st;
  EXPECT_NE(stat(plain.c_str(), &st), 0) << "the plain backup is removed";
  EXPECT_EQ(ReadGzip(plain + ".gz"), "left behind\n");
  EXPECT_EQ(SplitLines(ReadPlain(file_)).size(), 1u);
}

// The middle message alone has 1000 bytes against a limit of 200. It must be neither split nor
// dropped, and its neighbours must keep their places before and after it.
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

TEST_F(RotationTest, BatchRotatesBetweenItsEntriesAndKeepsEachFileWithinTheLimit) {
  constexpr int64_t kLimit = 4096;
  Rotation r = Settings(kLimit);
  // Zero turns off pruning by count and by age, so every entry has to be on disk when the lines
  // are counted.
  r.maxBackups = 0;
  r.maxAgeDays = 0;
  auto logger = NewLogger("ordanix", Level::Info, r, false, true);
  constexpr int kEntries = 500;
  {
    // The block ends the batch before Sync(). There is no explicit flush, so the entries have to
    // reach the file through Add, the end of the batch and Sync() alone.
    Batch batch(*logger, Level::Info);
    ASSERT_TRUE(batch.Enabled());
    for (int i = 0; i < kEntries; ++i) {
      // One entry larger than the limit goes into a file of its own.
      batch.Add("batched", Int("seq", i), String("pad", std::string(i == 250 ? 6000 : i % 90, 'p')));
    }
  }
  logger->Sync();
  const auto lines = AllLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(ParseLine(lines[i])["seq"], i) << "whole and in order";
  size_t files = 0;
  for (const auto& name : ListNames(dir_.Path())) {
    const std::string text = name == "ordanix.log" ? ReadPlain(file_) : ReadGzip(dir_ / name);
    ++files;
    // A file with a single line may hold the 6000-byte entry, which cannot fit into 4096 bytes.
    // Two or more lines in a file mean the writer had a point to rotate at, so there the limit
    // must hold.
    if (SplitLines(text).size() > 1) {
      EXPECT_LE(static_cast<int64_t>(text.size()), kLimit) << name;
    }
  }
  EXPECT_GT(files, 10u) << "the batch was split across rotations";
}

TEST_F(RotationTest, BatchesAndSingleEntriesFromManyThreadsStayWholeAndInOrder) {
  Rotation r = Settings(16 * 1024);
  // The texts of the four batching threads alone come to 897,000 bytes, which fills more than 54
  // files of 16 KB. The default of thirty backups would delete entries that the test counts.
  r.maxBackups = 0;
  r.maxAgeDays = 0;
  auto logger = NewLogger("ordanix", Level::Info, r, false, true);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  {
    // The threads live in an inner scope because jthread joins in its destructor: all writers are
    // done before Sync() runs. It also keeps the captured references valid.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value, as the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        if (t % 2 == 0) {
          for (int i = 0; i < kPerThread; ++i) logger->Info("single", Int("thread", t), Int("seq", i));
          return;
        }
        for (int i = 0; i < kPerThread;) {
          Batch batch(*logger, Level::Info);
          // i advances with k and the bound is worked out anew on each pass. From i = 0 the batch
          // goes on until i = 37, where the bound drops back to 1, so a batch holds 37 entries.
          // Forty such batches cover 1480 entries and the last one takes the remaining 20.
          for (int k = 0; k < 1 + i % 37 && i < kPerThread; ++k, ++i) {
            batch.Add("batched", Int("thread", t), Int("seq", i), String("text", std::string(i % 300, 'a' + t)));
          }
        }
      });
    }
  }
  logger->Sync();
  const auto lines = AllLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  // Holds the sequence number expected next from each thread. Lines of different threads may
  // interleave in any way; order is checked within a thread.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto j = ParseLine(line);
    ASSERT_TRUE(j.is_object()) << line;
    const int t = j["thread"];
    EXPECT_EQ(j["seq"], next[t]) << "entries of one thread stay in order";
    // Continues from the number actually seen, so one lost entry is reported once and not again
    // for every later line.
    next[t] = j["seq"].get<int>() + 1;
  }
  // Catches entries missing at the end of a thread's sequence, which leave no gap for the loop
  // above to notice.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

// Rotations can come faster than the millisecond stamps change. Names must still differ and
// increase: a reused name would overwrite a backup, and a name out of order would break the
// sequence that AllLines reads.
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

// Names freed by pruning must not be taken again by a later rotation in the same
// millisecond: such a name sorts before the newer backups and is pruned first.
TEST_F(RotationTest, ManyRotationsWithinOneMillisecondKeepTheNewestBackups) {
  Rotation r = Settings(1);  // every entry starts a new file
  r.maxBackups = 5;
  r.maxAgeDays = 0;
  auto logger = NewLogger("ordanix", Level::Info, r, false, true);
  constexpr int kEntries = 400;
  for (int i = 0; i < kEntries; ++i) logger->Info("burst", Int("seq", i));
  logger->Sync();
  const auto lines = AllLines();  // backups in the order of their names, then the live file
  ASSERT_EQ(lines.size(), 6u) << "five backups and the live file";
  for (size_t i = 0; i < lines.size(); ++i) {
    // The last six of 400 entries remain: 394 to 398 in the backups and 399 in the live file.
    EXPECT_EQ(ParseLine(lines[i])["seq"], kEntries - 6 + static_cast<int>(i)) << "line " << i;
  }
}

TEST_F(RotationTest, BackupNamesFollowTheNewestExistingBackup) {
  // A backup named after the clock (a clock set back, or names bumped ahead by a
  // burst in an earlier run): the next rotation is still named later.
  const auto ahead = Clock::now() + 1h;
  MakeGzBackup(ahead, "from an earlier run\n");
  testing::WriteFile(file_, std::string(2000, 'z') + "\n", 0600);
  Rotation r = Settings(1024);
  // With room for one backup, the one with the later name survives. If the rotated file took its
  // name from the clock alone, it would sort an hour before the existing backup and be deleted
  // itself.
  r.maxBackups = 1;
  auto logger = NewLogger("ordanix", Level::Info, r, false, true);
  logger->Info("fresh");
  logger->Sync();
  std::vector<std::string> backups;
  for (const auto& name : ListNames(dir_.Path())) {
    if (name != "ordanix.log") backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadGzip(dir_ / backups[0]), std::string(2000, 'z') + "\n") << "the rotated file is the one kept";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(backups[0], m, kGzBackup));
  Clock::time_point stamp;
  ASSERT_TRUE(rotation::ParseStamp(m[1].str(), stamp));
  // The existing name holds ahead cut to milliseconds, so that is the value to exceed. The new
  // stamp must be at least one millisecond later.
  EXPECT_GT(stamp, std::chrono::floor<std::chrono::milliseconds>(ahead));
}

TEST(BackupListing, MatchesOnlyCompleteBackupNames) {
  testing::TempDir dir;
  const std::string stamp = "2024-03-05T06-07-09.123";
  struct Case {
    std::string name;
    bool listed;
  };
  const Case cases[] = {
      {"ordanix-" + stamp + ".log", true},
      {"ordanix-" + stamp + ".log.gz", true},
      {"ordanix-" + stamp + ".log.gz" + std::string(rotation::kTempSuffix), false},  // compression under way
      {"ordanix-" + stamp + ".log" + std::string(rotation::kTempSuffix), false},
      {"ordanix-2024-03-05T06-07-09.log.gz", false},
      {"other-" + stamp + ".log.gz", false},
      {"ordanix.log", false},
  };
  // All names, matching or not, exist as real files, so an unlisted one was rejected for its name
  // and not for being absent.
  for (const auto& c : cases) testing::WriteFile(dir / c.name, "x\n", 0600);
  std::set<std::string> listed;
  for (const auto& b : rotation::ListBackups(dir.Path(), "ordanix-", ".log")) listed.insert(b.name);
  for (const auto& c : cases) EXPECT_EQ(listed.count(c.name), c.listed ? 1u : 0u) << c.name;
}

TEST_F(RotationTest, CompressionKilledMidwayLeavesNoFinalGzip) {
  const std::string src = dir_ / ("ordanix-" + Stamp(Clock::now()) + ".log");
  const std::string dst = src + ".gz";
  // Compression runs in a child process, because SIGKILL allows no cleanup and would end the test
  // program too.
  testing::Child probe({LOG_COMPRESS_PROBE, src, dst});
  ASSERT_TRUE(probe.WaitFor("compressing", 30s)) << probe.Err();
  // Kill it once the compressed output has been opened under whatever name it uses.
  const std::string tmp = dst + std::string(rotation::kTempSuffix);
  const auto until = std::chrono::steady_clock::now() + 30s;
  struct stat st;
  // Waits for either name to appear. If the output were opened directly under the final name, the
  // loop would end as well and the check on dst would then fail.
  while (::stat(tmp.c_str(), &st) != 0 && ::stat(dst.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  probe.Signal(SIGKILL);
  // A death by signal is reported as 128 plus its number, here 137. Any other value means the
  // probe ended on its own before the kill, and the test would prove nothing.
  EXPECT_EQ(probe.Wait(30s), 128 + SIGKILL);
  EXPECT_NE(::stat(dst.c_str(), &st), 0) << "a half-written backup under its final name";
  EXPECT_EQ(::stat(tmp.c_str(), &st), 0) << "the compression never started";
  for (const auto& b : rotation::ListBackups(dir_.Path(), "ordanix-", ".log")) EXPECT_FALSE(b.name.ends_with(".gz"));
}

TEST_F(RotationTest, NextStartRemovesTheTempOfAnUnfinishedCompression) {
  const std::string plain = dir_ / ("ordanix-" + Stamp(Clock::now() - 1h) + ".log");
  testing::WriteFile(plain, "left behind\n", 0600);
  // The content starts like a gzip file but is no complete stream. The next start has to discard
  // it and compress the plain backup afresh.
  testing::WriteFile(plain + ".gz" + std::string(rotation::kTempSuffix), "\x1f\x8b half", 0600);
  auto logger = NewLogger("ordanix", Level::Info, Settings(1 << 20), false, true);
  logger->Info("no rotation needed");
  logger->Sync();
  // The backup is listed first because '-' sorts before '.' in byte order. Comparing the whole
  // list also shows that the temp file and the plain backup are gone.
  EXPECT_EQ(ListNames(dir_.Path()), (std::vector<std::string>{BaseName(plain) + ".gz", "ordanix.log"}));
  EXPECT_EQ(ReadGzip(plain + ".gz"), "left behind\n");
}

TEST_F(RotationTest, ConcurrentWritersNeverTearOrLoseLines) {
  // The texts alone come to 1,154,000 bytes, so the eight threads cross at least 70 rotations at
  // 16 KB each. Pruning is off below for the same reason: thirty backups would not hold all
  // entries.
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
          // Each thread fills its text with a letter of its own and in changing lengths from 0 to
          // 199, so entries end at shifting offsets relative to the rotation limit.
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
  // Covers colons in the time, month 13, a day that does not exist, missing milliseconds, a
  // non-digit and empty text. A conversion that normalizes dates, as timegm does, would accept 30
  // February 2024 as 1 March.
  for (const char* bad : {"2024-03-05T06:07:09.123", "2024-13-05T06-07-09.123", "2024-02-30T06-07-09.123",
                          "2024-03-05T06-07-09", "x024-03-05T06-07-09.123", ""}) {
    EXPECT_FALSE(rotation::ParseStamp(bad, t)) << bad;
  }
}

}  // namespace
}  // namespace ordanix::log
