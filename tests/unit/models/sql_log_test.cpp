// The SQL log: its line format, its level filter, and db.log made by initEngine
// only with db.show_sql.
#include "models/sql_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "config/config.h"
#include "models/engine.h"
#include "support/server_process.h"
#include "unit/models/fake_driver.h"

namespace ordanix::models {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;

// Below a second the unit is ns, µs or ms, with a fraction that drops trailing zeros: 12500ns
// gives 12.5µs. From a minute up the parts are written one after another, so 3723s gives 1h2m3s.
// Nothing is rounded up to the next unit: 999999ns stays 999.999µs.
TEST(SqlLogFormat, DurationsInTheirShortestUnit) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},           {850ns, "850ns"},          {12500ns, "12.5µs"},   {1234567ns, "1.234567ms"},
      {1500ms, "1.5s"},      {2s, "2s"},                {61s, "1m1s"},         {3723s, "1h2m3s"},
      {1000ns, "1µs"},       {999999ns, "999.999µs"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(SqlLogFormat, ArgumentsAsABracketedList) {
  EXPECT_EQ(FormatArgs({}), "[]");
  // A NULL argument is written as <nil>, which tells it apart from an empty text; texts are
  // written without quotes.
  EXPECT_EQ(FormatArgs({std::string("a"), std::nullopt, std::string("%node-1%")}), "[a <nil> %node-1%]");
}

TEST(SqlLogFormat, LinesCarryTagLevelTimeAndStatement) {
  TempDir dir("ordanix-sqllog");
  auto log = SqlLog::Create(dir.path() + "/db.log");
  ASSERT_TRUE(log) << log.error().Text();
  (*log)->Statement("SELECT 1 WHERE a = $1", {std::string("x")}, 1234567ns);
  (*log)->Write(SqlLevel::Warn, "careful");
  const std::string text = ReadFile(dir.path() + "/db.log");
  const std::regex line1(R"(\[models\] \[info\]  \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[SQL\] SELECT 1 WHERE a = \$1 \[x\] - 1\.234567ms\n)");
  const std::regex line2(R"(\[models\] \[warn\]  \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} careful\n)");
  // Cuts at the first line feed. Since regex_match has to cover its whole input, the second match
  // also shows that nothing follows the warning line.
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  EXPECT_TRUE(std::regex_match(text.substr(0, nl + 1), line1)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(nl + 1), line2)) << text;
}

TEST(SqlLogFormat, LevelFilter) {
  struct Case {
    int64_t level;
    bool statements;
    bool warnings;
  };
  // Statements are logged at info level, so they pass at 0 and 1 and stop at 2. Warnings still
  // pass at 2 and stop at 3.
  for (Case c : {Case{0, true, true}, Case{1, true, true}, Case{2, false, true}, Case{3, false, false},
                 Case{4, false, false}}) {
    TempDir dir("ordanix-sqllog");
    auto log = SqlLog::Create(dir.path() + "/db.log");
    ASSERT_TRUE(log);
    (*log)->SetLevel(c.level);
    (*log)->Statement("SELECT 1", {}, 1ms);
    (*log)->Write(SqlLevel::Warn, "w");
    const std::string text = ReadFile(dir.path() + "/db.log");
    EXPECT_EQ(text.find("[SQL]") != std::string::npos, c.statements) << "level " << c.level;
    EXPECT_EQ(text.find("[warn]") != std::string::npos, c.warnings) << "level " << c.level;
  }
}

class InitEngineLog : public ::testing::Test {
 protected:
  TempDir dir{"ordanix-dblog"};
  // initEngine is given only a name and a connection text; the driver, the show_sql switch and the
  // log path come from the published configuration. A test therefore has to call this before
  // initEngine.
  void Publish(bool showSQL, std::string logPath, std::string driver = "postgres") {
    config::Config c;
    c.DB.Driver = std::move(driver);
    c.DB.ShowSQL = showSQL;
    c.Log.Path = std::move(logPath);
    config::Publish(c);
  }
  // No database is set up behind this text. Creating an engine has to succeed all the same, since
  // the pool opens a connection only when a statement needs one.
  const std::string text = "host=127.0.0.1 port=1 user=u password='x' dbname=d sslmode=disable";
};

TEST_F(InitEngineLog, ShowSQLOnCreatesOrEmptiesDbLogInTheLogPath) {
  // Neither directory exists yet, so initEngine has to create both before the file.
  const std::string path = dir.path() + "/nested/logs";
  Publish(true, path);
  auto e = initEngine("d", text);
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_TRUE(std::filesystem::exists(path + "/db.log"));
  { std::ofstream(path + "/db.log") << "old content\n"; }
  auto again = initEngine("d", text);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadFile(path + "/db.log"), "");  // every engine creation empties it
}

TEST_F(InitEngineLog, ShowSQLOffCreatesNoFile) {
  Publish(false, dir.path());
  auto e = initEngine("d", text);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/db.log"));
}

TEST_F(InitEngineLog, DbLogThatCannotBeCreatedIsAnError) {
  { std::ofstream(dir.path() + "/file") << "x"; }
  // A regular file stands where a directory is needed, so the log path cannot be created, whatever
  // rights the test runs with.
  Publish(true, dir.path() + "/file/sub");
  auto e = initEngine("d", text);
  ASSERT_FALSE(e);
  // rfind with position 0 tests for a prefix. The reason that follows it is left open.
  EXPECT_EQ(e.error().Text().rfind("models.init(fail to create db.log): ", 0), 0u) << e.error().Text();
}

TEST_F(InitEngineLog, UnknownDriverNameFailsEngineCreation) {
  // Driver names are case-sensitive: "Postgres" is not "postgres". initEngine returns an error for
  // it, while initDB just returns a null pointer.
  Publish(false, dir.path(), "Postgres");
  EXPECT_FALSE(initEngine("d", text));
  EXPECT_EQ(initDB("d"), nullptr);
}

TEST_F(InitEngineLog, StatementsAreWrittenWithTheirArgumentsAndDuration) {
  Publish(true, dir.path());
  auto state = std::make_shared<testing::FakeState>();
  // Built on the fake connector instead of through initEngine so that a statement can run without
  // a database. The test therefore has to create the log, attach it and turn on ShowSQL itself.
  auto engine = Engine::FromConnector("postgres", std::make_unique<testing::FakeConnector>(state, Dialect::Postgres));
  auto log = SqlLog::Create(dir.path() + "/db.log");
  ASSERT_TRUE(log);
  engine->SetLogger(*log);
  engine->ShowSQL(true);
  ASSERT_TRUE(engine->Exec("UPDATE \"nodes\" SET \"state\" = $1 WHERE \"node_uuid\" = $2",
                           {std::string("OFFLINE"), std::string("n-1")}));
  const std::string text = ReadFile(dir.path() + "/db.log");
  // The expected text stops before the duration, which differs from run to run.
  EXPECT_NE(text.find("[SQL] UPDATE \"nodes\" SET \"state\" = $1 WHERE \"node_uuid\" = $2 [OFFLINE n-1] - "),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace ordanix::models
