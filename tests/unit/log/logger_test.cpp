// The logger: level filter, lines in the file, text form, standard output as a
// second destination, and the levels that end the process.
#include "log/logger.h"

#include <sys/stat.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "log_test_util.h"
#include "support/process.h"

namespace ordanix::log {
namespace {

using testutil::Keys;
using testutil::ParseLine;
using testutil::ReadPlain;
using testutil::SplitLines;

// Tests write through a logger from Make and read the same file back with Lines. Calling Make
// twice gives two loggers on one file, which the append and abort tests use.
class LoggerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Logger> Make(Level lowest, bool json = true, bool toStdout = false) {
    Rotation r;
    r.file = file_;
    return NewLogger("ordanix", lowest, r, toStdout, json);
  }
  std::vector<std::string> Lines() { return SplitLines(ReadPlain(file_)); }

  testing::TempDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and this path is
  // built from dir_.
  const std::string file_ = dir_ / "logs/nested/ordanix.log";  // the directories do not exist yet
};

TEST(LevelForTest, ConfiguredLevelTable) {
  // log.level -> lowest level written; an entry passes when its level is at least that.
  struct Case {
    int configured;
    int lowest;  // index into kLevels of the first level written, 7 for none
  };
  constexpr Level kLevels[] = {Level::Debug, Level::Info,  Level::Warn, Level::Error,
                               Level::DPanic, Level::Panic, Level::Fatal};
  const Case cases[] = {{-100, 0}, {-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3},
                        {4, 4},    {5, 5},  {6, 6}, {7, 7}, {127, 7}};
  for (const auto& c : cases) {
    // There is no file and no standard output here, because Enabled is asked only about the level.
    const Logger logger("ordanix", LevelFor(c.configured), nullptr, false, true);
    for (int i = 0; i < 7; ++i) {
      // For log.level 2 the index is 2, so Debug and Info are refused and Warn and above pass.
      // Values below zero act like 0. From 7 up no index reaches the limit, so all seven levels
      // are refused.
      EXPECT_EQ(logger.Enabled(kLevels[i]), i >= c.lowest) << "log.level " << c.configured << ", level " << i;
    }
  }
}

TEST_F(LoggerTest, WritesLinesWithKeysInOrderAndDropsLowerLevels) {
  auto logger = Make(Level::Info);
  logger->Debug("not written", String("k", "v"));
  logger->Info("[cronIndex] started", String("cc_uuid", "abc"), Int("pid", 42));
  logger->Warn("warned");
  // The temporary Error lives until the end of this statement, long enough for a field that
  // borrows its text. Stored in an array of fields, it would be gone before use.
  logger->Error("failed", Err(Error("exit status 1")), Bool("retry", false));
  logger->Sync();

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const char* levels[] = {"info", "warn", "error"};
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto j = ParseLine(lines[i]);
    const auto keys = Keys(j);
    ASSERT_GE(keys.size(), 4u) << lines[i];
    // These four members open every line, whatever its level or fields.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"level", "time", "msg", "serviceName"}));
    EXPECT_EQ(j["level"], levels[i]);
    EXPECT_EQ(j["serviceName"], "ordanix");
    EXPECT_EQ(lines[i].find("\"logger\""), std::string::npos);
    // Not even the error entry carries a stack trace.
    EXPECT_EQ(lines[i].find("\"stacktrace\""), std::string::npos);
  }
  const auto info = ParseLine(lines[0]);
  EXPECT_EQ(Keys(info), (std::vector<std::string>{"level", "time", "msg", "serviceName", "cc_uuid", "pid"}));
  EXPECT_EQ(info["msg"], "[cronIndex] started");
  EXPECT_EQ(info["pid"], 42);
  const auto error = ParseLine(lines[2]);
  EXPECT_EQ(error["error"], "exit status 1");
  EXPECT_EQ(error["retry"], false);
}

TEST_F(LoggerTest, DebugLevelLetsDebugThrough) {
  auto logger = Make(LevelFor(0));
  logger->Debug("details");
  // Read without a Sync first: the entry has to be in the file by the time the call returns.
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseLine(lines[0])["level"], "debug");
}

TEST_F(LoggerTest, NewFileIsPrivate) {
  auto logger = Make(Level::Info);
  logger->Info("x");
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, AppendsToAnExistingFile) {
  // This logger is a temporary and is gone at the end of the statement, so the next one opens a
  // file that already has content and must not empty it.
  Make(Level::Info)->Info("first");
  Make(Level::Info)->Info("second");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseLine(lines[0])["msg"], "first");
  EXPECT_EQ(ParseLine(lines[1])["msg"], "second");
}

TEST_F(LoggerTest, TextFormWhenJsonIsOff) {
  auto logger = Make(Level::Info, /*json=*/false);
  logger->Info("plain", String("k", "v"));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\S+\tinfo\tplain\t\{"k":"v"\})"))) << lines[0];
}

TEST_F(LoggerTest, UnwritablePlaceIsNotTheCallersProblem) {
  // A regular file in the middle of the path makes creating the directory fail for every user.
  // Removing permissions instead would not stop a test run as root.
  testing::WriteFile(dir_ / "blocker", "a file where a directory should be");
  Rotation r;
  r.file = dir_ / "blocker/sub/ordanix.log";
  auto logger = NewLogger("ordanix", Level::Info, r, false, true);
  for (int i = 0; i < 3; ++i) logger->Info("lost", Int("i", i));
  logger->Sync();
  SUCCEED();  // reaching here without a crash or an exception is the point
}

TEST_F(LoggerTest, LoggerWithoutDestinationsWritesNothing) {
  // Without destinations even the highest level is refused, so a caller that asks Enabled first
  // can skip building the entry.
  const Logger nowhere;
  EXPECT_FALSE(nowhere.Enabled(Level::Fatal));
  nowhere.Error("nothing");
  struct stat st;
  EXPECT_NE(stat(file_.c_str(), &st), 0);
}

TEST_F(LoggerTest, BatchWritesItsEntriesInOrderAndNothingBelowTheLevel) {
  auto logger = Make(Level::Info);
  {
    // Below the logger's level the batch reports itself disabled, and what is added to it is
    // dropped.
    Batch hidden(*logger, Level::Debug);
    EXPECT_FALSE(hidden.Enabled());
    hidden.Add("not written", String("k", "v"));
  }
  logger->Info("before");
  {
    Batch batch(*logger, Level::Info);
    batch.Add("job plan Table", String("cc_uuid", "cc-1"), String("name", "n1"), String("uuid", "u1"));
    batch.Add("job plan Table", String("cc_uuid", "cc-1"), String("name", "n2"), String("uuid", "u2"));
    // The batch stays usable after a flush; the entry added next is written when the batch goes
    // out of scope.
    batch.Flush();
    batch.Add("job plan Table", String("cc_uuid", "cc-2"), String("name", "n3"), String("uuid", "u3"));
  }
  {
    // Error entries leave the batch in their place.
    Batch errors(*logger, Level::Error);
    errors.Add("first error", Int("n", 1));
    errors.Add("second error", Int("n", 2));
  }
  // The inner scopes matter: each batch has to be destroyed before this call, or its remaining
  // entries would land behind "after".
  logger->Info("after");
  logger->Sync();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 7u);
  const std::vector<std::string> msgs = {"before", "job plan Table", "job plan Table", "job plan Table",
                                         "first error", "second error", "after"};
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto j = ParseLine(lines[i]);
    EXPECT_EQ(j["msg"], msgs[i]);
    EXPECT_EQ(Keys(j)[0], "level");
    EXPECT_EQ(j["serviceName"], "ordanix");
  }
  EXPECT_EQ(ParseLine(lines[3])["uuid"], "u3");
  EXPECT_EQ(ParseLine(lines[4])["level"], "error");
}

TEST_F(LoggerTest, StandardOutputGetsEveryLineFirst) {
  // The probe prints "before", logs five entries to standard output and the file,
  // then prints "after".
  const auto run = testing::Run({LOG_STDOUT_PROBE, file_, "5"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto out = SplitLines(run.out);
  const auto file = Lines();
  ASSERT_EQ(file.size(), 5u);
  ASSERT_EQ(out.size(), 7u) << run.out;
  EXPECT_EQ(out.front(), "before");
  EXPECT_EQ(out.back(), "after");
  for (size_t i = 0; i < file.size(); ++i) {
    // Shifted by one for "before". The lines match in full, time included, so both destinations
    // get the same encoded entry.
    EXPECT_EQ(out[i + 1], file[i]);
    EXPECT_EQ(ParseLine(file[i])["n"], static_cast<int>(i));
  }
}

TEST_F(LoggerTest, StandardOutputOnlyWhenAsked) {
  const auto run = testing::Run({LOG_STDOUT_PROBE, file_, "2", "nostdout"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "before\nafter\n");
  EXPECT_EQ(Lines().size(), 2u);
}

using LoggerDeathTest = LoggerTest;

// GoogleTest runs suites whose names end in DeathTest before the others. The statement runs in a
// child process, so replacing standard output and closing the pipe's reading end do not affect
// this one.
TEST_F(LoggerDeathTest, StandardOutputWithoutReaderDoesNotEndTheProcess) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(3);
        close(fds[0]);  // nobody reads: a write raises SIGPIPE
        dup2(fds[1], STDOUT_FILENO);
        auto logger = Make(Level::Info, true, /*toStdout=*/true);
        logger->Info("one");
        logger->Info("two");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The child wrote into this fixture's directory, so the parent can count the entries after the
  // child has ended.
  EXPECT_EQ(Lines().size(), 2u) << "the file still gets every entry";
}

TEST_F(LoggerDeathTest, FatalWritesThenExitsOne) {
  EXPECT_EXIT(
      {
        auto logger = Make(Level::Info);
        logger->Fatal("[cronIndex] cannot start php", String("cmd", "php"));
      },
      ::testing::ExitedWithCode(1), "");
  // The entry must already be in the file when the process exits, as nothing could write it later.
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto j = ParseLine(lines[0]);
  EXPECT_EQ(j["level"], "fatal");
  EXPECT_EQ(j["cmd"], "php");
}

// Ending the process does not depend on the filter: at log.level 7 the entry is dropped, but the
// exit code is still 1.
TEST_F(LoggerDeathTest, FatalExitsEvenWhenItsLevelIsFilteredOut) {
  EXPECT_EXIT(Make(LevelFor(7))->Fatal("dropped"), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(Lines().empty());
}

// Two children abort one after the other, each with its own logger on the same file. Abort runs no
// destructors, so a line held back in memory would be missing here.
TEST_F(LoggerDeathTest, PanicLevelsWriteThenAbort) {
  EXPECT_EXIT(Make(Level::Info)->DPanic("dp"), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(Make(Level::Info)->Panic("p"), ::testing::KilledBySignal(SIGABRT), "");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseLine(lines[0])["level"], "dpanic");
  EXPECT_EQ(ParseLine(lines[1])["level"], "panic");
}

TEST(DaemonLoggerTest, WritesNowhereUntilReplaced) {
  // L() can be used before any logger is installed. This also relies on earlier tests in the
  // process having removed theirs.
  EXPECT_FALSE(L().Enabled(Level::Error));
  testing::TempDir dir;
  Rotation r;
  r.file = dir / "d.log";
  SetForTesting(NewLogger("svc", Level::Info, r, false, true));
  L().Info("through the daemon's logger");
  const auto lines = SplitLines(ReadPlain(r.file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseLine(lines[0])["serviceName"], "svc");
  // Removed while the directory still exists, so no later test writes through a logger whose file
  // is gone.
  SetForTesting(nullptr);
  EXPECT_FALSE(L().Enabled(Level::Error));
}

}  // namespace
}  // namespace ordanix::log
