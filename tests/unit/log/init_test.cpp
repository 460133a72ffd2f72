// Start-up of the logging module from the configuration: the printed lines, the
// file's place, the level mapping, that a reload changes nothing, and that a
// failed reload reaches the log.
#include <regex>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/reload_hook.h"
#include "log/logger.h"
#include "log_test_util.h"
#include "support/process.h"

namespace ordanix::log {
namespace {

using testutil::ParseLine;
using testutil::ReadPlain;
using testutil::SplitLines;

// Each test publishes a configuration, runs the real Init and reads back the file it wrote. Init
// installs a logger for the whole process, so TearDown removes it; this happens before dir_ is
// destroyed and keeps a test's logger from reaching the next one.
class InitTest : public ::testing::Test {
 protected:
  void TearDown() override { SetForTesting(nullptr); }

  // Publishes a record with these log settings, runs Init, returns its output.
  std::string InitWith(const std::string& path, int level, int64_t maxSize) {
    // Settings not named here keep their defaults.
    config::Config c;
    c.Log.Path = path;
    c.Log.Level = static_cast<int8_t>(level);
    c.Log.MaxSize = maxSize;
    c.Log.LogStdout = false;
    // Has to come before Init, which takes the path, level and size from the published record.
    config::Publish(c);
    // Opened after Publish, so the returned text holds only what Init prints.
    testutil::CaptureStdout capture;
    Init();
    // The text is read before the capture is destroyed, which is when the temporary file is
    // deleted.
    return capture.Text();
  }

  testing::TempDir dir_;
};

TEST_F(InitTest, PrintsPathAndSizeAndLogsThere) {
  // The doubled slash and the "./" must be gone from both the printed path and the file's real
  // place.
  const std::string out = InitWith(dir_.Path() + "//logs/./", 1, 7);
  const std::string file = dir_ / "logs/ordanix.log";
  EXPECT_EQ(out, "logPath:" + file + "\nlogFile maxSize:7\n");
  L().Debug("hidden at the default level");
  L().Info("[cronIndex] shown", String("cc_uuid", "u1"));
  const auto lines = SplitLines(ReadPlain(file));
  ASSERT_EQ(lines.size(), 1u);
  const auto j = ParseLine(lines[0]);
  EXPECT_EQ(j["msg"], "[cronIndex] shown");
  EXPECT_EQ(j["serviceName"], "ordanix");
  EXPECT_EQ(j["cc_uuid"], "u1");
}

TEST_F(InitTest, LevelZeroWritesDebug) {
  InitWith(dir_.Path(), 0, 128);
  L().Debug("details");
  const auto lines = SplitLines(ReadPlain(dir_ / "ordanix.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseLine(lines[0])["level"], "debug");
}

// Runs Init again and again in one process; after each run L() has to answer for the newest level.
TEST_F(InitTest, LevelTableThroughTheConfiguration) {
  // log.level -> the first level written.
  const std::pair<int, Level> table[] = {{-3, Level::Debug}, {0, Level::Debug}, {1, Level::Info},
                                         {2, Level::Warn},   {3, Level::Error}, {4, Level::DPanic},
                                         {5, Level::Panic},  {6, Level::Fatal}};
  for (const auto& [configured, first] : table) {
    InitWith(dir_.Path(), configured, 128);
    EXPECT_TRUE(L().Enabled(first)) << "log.level " << configured;
    if (first != Level::Debug) {
      // Steps to the level just below, which relies on the Level values being consecutive and in
      // order. For log.level 2, Warn must pass and Info must not.
      EXPECT_FALSE(L().Enabled(static_cast<Level>(static_cast<int>(first) - 1))) << "log.level " << configured;
    }
  }
  // One past the last level: nothing is written, not even fatal entries.
  InitWith(dir_.Path(), 7, 128);
  EXPECT_FALSE(L().Enabled(Level::Fatal));
}

TEST_F(InitTest, RotatesAtTheConfiguredMegabyte) {
  InitWith(dir_.Path(), 1, 1);  // log.max_size = 1: 1,048,576 bytes
  const std::string pad(200, 'p');
  constexpr int kEntries = 6000;  // about 1.5 MB of lines
  for (int i = 0; i < kEntries; ++i) L().Info("[updateState] filler", Int("seq", i), String("pad", pad));
  L().Sync();

  std::vector<std::string> backups;
  for (const auto& name : testutil::ListNames(dir_.Path())) {
    if (name != "ordanix.log") backups.push_back(name);
  }
  // The lines add up to more than one megabyte but less than two, so exactly one rotation is due.
  // Changing the entry count or the padding can break this.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(ordanix-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")))
      << backups[0];
  const std::string old = testutil::ReadGzip(dir_ / backups[0]);
  EXPECT_LE(old.size(), 1048576u);
  // The space left over must be smaller than the entry that did not fit. A line is its 200 bytes
  // of padding plus the other members, which stays under 400 bytes.
  EXPECT_GT(old.size(), 1048576u - 400) << "rotation happens only when the next entry would not fit";
  // The backup holds the older entries, so it goes first. The full count and the last sequence
  // number, 5999, show that none was lost at the changeover.
  const auto lines = SplitLines(old + ReadPlain(dir_ / "ordanix.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(ParseLine(lines.back())["seq"], kEntries - 1);
}

// The printed size is the configured number itself, even for zero.
TEST_F(InitTest, ZeroMaxSizeIsPrintedAsConfigured) {
  EXPECT_EQ(InitWith(dir_.Path(), 1, 0), "logPath:" + (dir_ / "ordanix.log") + "\nlogFile maxSize:0\n");
}

TEST_F(InitTest, ReloadDoesNotChangeTheLogger) {
  // The record published next differs in both path and level. Level 0 would let the info entry
  // through, so its absence shows that the level from Init still holds.
  InitWith(dir_.Path(), 3, 128);  // errors only
  config::Config changed;
  changed.Log.Path = dir_ / "elsewhere";
  changed.Log.Level = 0;
  config::Publish(changed);
  L().Info("still filtered");
  L().Error("still here");
  const auto lines = SplitLines(ReadPlain(dir_ / "ordanix.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseLine(lines[0])["msg"], "still here");
  // ListNames also gives an empty list for a directory that does not exist, so this passes whether
  // or not the directory was created.
  EXPECT_TRUE(testutil::ListNames(dir_ / "elsewhere").empty());
}

TEST_F(InitTest, AFailedReloadIsAWarningInTheLog) {
  // This file is never created; the path is only text for the entry.
  const std::string cfgFile = dir_ / "vokt.toml";
  for (const int level : {1, 3}) {  // written at the default level, filtered when only errors pass
    // A new directory for each level, so the second round does not find the first round's entry.
    testing::TempDir logs;
    InitWith(logs.Path(), level, 128);
    config::detail::warnReloadFailed(cfgFile, "line 3, column 7: expected '=' after a key");
    L().Sync();
    const auto lines = SplitLines(ReadPlain(logs / "ordanix.log"));
    if (level == 3) {
      // The streamed lines.front() is evaluated only when the check fails, and then there is at
      // least one line.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const auto j = ParseLine(lines[0]);
    EXPECT_EQ(testutil::Keys(j), (std::vector<std::string>{"level", "time", "msg", "serviceName", "path", "error"}));
    EXPECT_EQ(j["level"], "warn");
    EXPECT_EQ(j["msg"], config::kReloadFailedMessage);
    EXPECT_EQ(j["path"], cfgFile);
    EXPECT_EQ(j["error"], "line 3, column 7: expected '=' after a key");
  }
}

// Key warnings made before the log exists (the first access decodes the file
// during Init), and later reload notices, are entries with their fields.
TEST_F(InitTest, ConfigurationNoticesAreEntriesWithTheirFields) {
  // Drops a hook that an earlier Init may have left, so the first notice finds no receiver and has
  // to be held until Init runs.
  config::SetNoticeHook(nullptr);
  config::detail::notify({config::Notice::Level::kWarn, std::string(config::kKeyWarningMessage),
                          {{"key", "service.port"}, {"problem", "the value \"abc\" is not an integer; 0 is used instead"}}});
  // The held notice must be handed over here: it is expected as the first line of the file, ahead
  // of the notice sent after Init.
  InitWith(dir_.Path(), 1, 128);
  config::detail::notify({config::Notice::Level::kInfo, std::string(config::kReloadedMessage),
                          {{"path", "/etc/vokt.toml"}, {"changed", "api.port=2222"}}});
  L().Sync();
  // Detaches the logger from configuration notices again, so those of later tests do not go to it.
  config::SetNoticeHook(nullptr);
  const auto lines = SplitLines(ReadPlain(dir_ / "ordanix.log"));
  ASSERT_EQ(lines.size(), 2u);
  const auto warn = ParseLine(lines[0]);
  EXPECT_EQ(warn["level"], "warn");
  EXPECT_EQ(warn["msg"], config::kKeyWarningMessage);
  EXPECT_EQ(warn["key"], "service.port");
  EXPECT_EQ(warn["problem"], "the value \"abc\" is not an integer; 0 is used instead");
  const auto info = ParseLine(lines[1]);
  EXPECT_EQ(info["level"], "info");
  EXPECT_EQ(info["msg"], config::kReloadedMessage);
  EXPECT_EQ(info["changed"], "api.port=2222");
}

}  // namespace
}  // namespace ordanix::log
