// The engine driven through its streams, as the command line drives it.
#include "tuner/engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ordanix::tuner {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConf =
    "# test cluster\n"
    "max_connections = 100\t\t\t# (change requires restart)\n"
    "shared_buffers = 128MB\t\t\t# min 128kB\n"
    "#work_mem = 4MB\t\t\t\t# min 64kB\n"
    "include_if_exists 'local.conf'\n";

class DbknobEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dbknob-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    conf_ = dir_ + "/postgresql.conf";
    std::ofstream(conf_) << kConf;
    ::unsetenv("DBKNOB_BACKUP_DIR");
    opts_.conf_path = conf_;
    opts_.memory = "8GB";
    opts_.cpus = 4;
    opts_.pg_version = "15";
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Run(const std::string& answers) {
    std::istringstream in(answers);
    out_.str("");
    err_.str("");
    return tuner::Run(opts_, in, out_, err_);
  }
  std::string Conf() const {
    std::ifstream in(conf_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t Files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  std::string dir_;
  std::string conf_;
  Options opts_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(DbknobEngine, InputEndingBeforeTheLastQuestionWritesNothing) {
  EXPECT_EQ(Run("yes\nyes\n"), 1);
  EXPECT_NE(err_.str().find("input ended"), std::string::npos) << err_.str();
  EXPECT_EQ(Conf(), kConf);
  EXPECT_EQ(Files(), 1u);  // no backup either
}

TEST_F(DbknobEngine, AllQuestionsAnsweredYesWritesAndBacksUp) {
  EXPECT_EQ(Run("y\nyes\nY\nYES\nyes\n"), 0) << err_.str();
  std::string conf = Conf();
  EXPECT_NE(conf.find("shared_buffers = 2GB\t\t\t# min 128kB\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("work_mem = 10MB\t\t\t\t# min 64kB\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("include_if_exists 'local.conf'\n"), std::string::npos);
  EXPECT_EQ(Files(), 2u);
  EXPECT_NE(out_.str().find("Saved a backup"), std::string::npos);
}

TEST_F(DbknobEngine, DeclinedGroupsStayAsTheyAre) {
  // Connections already match (100): no question. Memory: no; the other three: yes.
  EXPECT_EQ(Run("no\nyes\nyes\nyes\n"), 0) << err_.str();
  std::string conf = Conf();
  EXPECT_NE(conf.find("shared_buffers = 128MB"), std::string::npos);
  EXPECT_NE(conf.find("#work_mem = 4MB"), std::string::npos);
  EXPECT_NE(conf.find("max_worker_processes = 20"), std::string::npos);
  EXPECT_NE(out_.str().find("already at the recommended values"), std::string::npos);
}

TEST_F(DbknobEngine, DeclinedMemoryKeepsWalBuffersForTheFilesSharedBuffers) {
  // Connections (asked unless the file already has 100): no; memory: no;
  // parallelism: no; write-ahead log: yes; the rest: no.
  constexpr const char* kAsked = "no\nno\nno\nyes\nno\nno\n";
  constexpr const char* kNoConnections = "no\nno\nyes\nno\nno\n";
  struct Case {
    const char* conf;
    const char* answers;
    const char* wal_buffers;  // 3 % of the shared_buffers the file keeps
  };
  for (const Case& c : {Case{"shared_buffers = 128MB\n", kAsked, "wal_buffers = 3MB\n"},
                        Case{"shared_buffers = 16384\n", kAsked, "wal_buffers = 3MB\n"},  // 8kB pages
                        Case{"max_connections = 100\n", kNoConnections, "wal_buffers = 3MB\n"},  // default 128MB
                        Case{"shared_buffers = '256MB'\n", kAsked, "wal_buffers = 7MB\n"}}) {
    std::ofstream(conf_) << c.conf;
    ASSERT_EQ(Run(c.answers), 0) << err_.str();
    EXPECT_NE(Conf().find(c.wal_buffers), std::string::npos) << c.conf << "\n" << Conf();
    EXPECT_EQ(Conf().find("wal_buffers = 16MB"), std::string::npos) << Conf();
  }
}

TEST_F(DbknobEngine, UnclearAnswerIsAskedAgain) {
  EXPECT_EQ(Run("maybe\nn\nn\nn\nn\n"), 0) << err_.str();
  EXPECT_NE(out_.str().find("Please answer yes or no."), std::string::npos);
  EXPECT_NE(out_.str().find("Nothing to change"), std::string::npos);
  EXPECT_EQ(Conf(), kConf);
  EXPECT_EQ(Files(), 1u);
}

TEST_F(DbknobEngine, DeclinedConnectionsKeepWorkMemForTheFilesConnections) {
  std::ofstream(conf_) << "max_connections = 400\n";
  // Connections: no; memory: yes; the rest: no.
  EXPECT_EQ(Run("no\nyes\nno\nno\nno\n"), 0) << err_.str();
  std::string conf = Conf();
  EXPECT_NE(conf.find("max_connections = 400\n"), std::string::npos);
  EXPECT_NE(conf.find("work_mem = 2MB\n"), std::string::npos) << conf;  // 6GB / (400 * 3) / 2
}

TEST_F(DbknobEngine, QuietShowsOnlyTheTotals) {
  opts_.quiet = true;
  opts_.yes = true;
  EXPECT_EQ(Run(""), 0) << err_.str();
  EXPECT_EQ(out_.str().find("Memory"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("current:"), std::string::npos);
  EXPECT_NE(out_.str().find("shared_buffers = 2GB"), std::string::npos);
  // What was written, and where the backup is, is said in every mode.
  EXPECT_NE(out_.str().find("Saved a backup of " + conf_ + " as "), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("Wrote " + conf_ + "\n"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("[(y)es/(n)o]"), std::string::npos);
  EXPECT_NE(Conf().find("shared_buffers = 2GB"), std::string::npos);

  // Without --yes one question covers them all.
  std::ofstream(conf_) << kConf;
  opts_.yes = false;
  EXPECT_EQ(Run("no\n"), 0) << err_.str();
  EXPECT_NE(out_.str().find("Write these settings? [(y)es/(n)o]"), std::string::npos);
  EXPECT_EQ(Conf(), kConf);
}

TEST_F(DbknobEngine, DryRunShowsTheChangesAndWritesNothing) {
  opts_.dry_run = true;
  opts_.yes = true;
  EXPECT_EQ(Run(""), 0) << err_.str();
  EXPECT_NE(out_.str().find("line 3: - shared_buffers = 128MB"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("line 3: + shared_buffers = 2GB"), std::string::npos);
  EXPECT_EQ(Conf(), kConf);
  EXPECT_EQ(Files(), 1u);
}

TEST_F(DbknobEngine, ColourOnlyOnATerminal) {
  opts_.yes = true;
  opts_.dry_run = true;
  std::istringstream in;
  tuner::Run(opts_, in, out_, err_, Terminal{false, true});
  EXPECT_NE(out_.str().find("\033["), std::string::npos);
  out_.str("");
  tuner::Run(opts_, in, out_, err_, Terminal{false, false});
  EXPECT_EQ(out_.str().find("\033["), std::string::npos);
  out_.str("");
  opts_.color = false;
  tuner::Run(opts_, in, out_, err_, Terminal{false, true});
  EXPECT_EQ(out_.str().find("\033["), std::string::npos);
}

TEST_F(DbknobEngine, RestoreWithoutBackupsFails) {
  opts_.restore = true;
  opts_.yes = true;
  EXPECT_EQ(Run(""), 1);
  EXPECT_NE(err_.str().find("no backups"), std::string::npos) << err_.str();
}

TEST_F(DbknobEngine, RestoreChoosesABackupByNumber) {
  opts_.yes = true;
  ASSERT_EQ(Run(""), 0) << err_.str();
  std::string tuned = Conf();
  opts_.memory = "16GB";
  ASSERT_EQ(Run(""), 0) << err_.str();
  opts_.yes = false;
  opts_.restore = true;
  // Backups newest first: 1) the first tuning, 2) the original.
  EXPECT_EQ(Run("7\n2\n"), 0) << err_.str();
  EXPECT_NE(out_.str().find("Please give a number from 1 to 2."), std::string::npos);
  EXPECT_EQ(Conf(), kConf);
  EXPECT_EQ(Run(""), 1);  // no answer given
  EXPECT_EQ(Conf(), kConf);
}

}  // namespace
}  // namespace ordanix::tuner

namespace ordanix::tuner {
namespace {

TEST_F(DbknobEngine, RestoreBringsBackALostFile) {
  opts_.yes = true;
  ASSERT_EQ(Run(""), 0) << err_.str();
  ::chmod(conf_.c_str(), 0640);
  fs::remove(conf_);
  opts_.restore = true;
  EXPECT_EQ(Run(""), 0) << err_.str();
  EXPECT_EQ(Conf(), kConf);
  EXPECT_EQ(fs::status(conf_).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
}

TEST_F(DbknobEngine, WarnsWhenAlterSystemSettingsOverrideTheFile) {
  std::ofstream(dir_ + "/postgresql.auto.conf") << "# Do not edit this file manually!\nwork_mem = '1MB'\n";
  opts_.yes = true;
  opts_.dry_run = true;
  EXPECT_EQ(Run(""), 0);
  EXPECT_NE(err_.str().find("postgresql.auto.conf sets work_mem"), std::string::npos) << err_.str();
  EXPECT_EQ(err_.str().find("sets shared_buffers"), std::string::npos);
}

}  // namespace
}  // namespace ordanix::tuner

namespace ordanix::tuner {
namespace {

// Several files found and a terminal at hand: the engine asks which one.
TEST_F(DbknobEngine, AsksWhichFileWhenSeveralAreFoundOnATerminal) {
  fs::create_directories(dir_ + "/a");
  fs::create_directories(dir_ + "/b");
  std::ofstream(dir_ + "/a/postgresql.conf") << kConf;
  std::ofstream(dir_ + "/b/postgresql.conf") << kConf;
  const char* pgdata = std::getenv("PGDATA");
  std::string saved_pgdata = pgdata != nullptr ? pgdata : "";
  ::unsetenv("PGDATA");
  ::setenv("DBKNOB_CONF_SEARCH", (dir_ + "/*/postgresql.conf").c_str(), 1);
  opts_.conf_path.clear();
  opts_.dry_run = true;
  std::istringstream in("0\n2\nn\nyes\nn\nn\n");
  int status = tuner::Run(opts_, in, out_, err_, Terminal{true, true});
  ::unsetenv("DBKNOB_CONF_SEARCH");
  if (!saved_pgdata.empty()) ::setenv("PGDATA", saved_pgdata.c_str(), 1);
  EXPECT_EQ(status, 0) << err_.str();
  EXPECT_NE(out_.str().find("Which one should be tuned? [1-2]"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("Please give a number from 1 to 2."), std::string::npos);
  EXPECT_NE(out_.str().find("Dry run: " + fs::canonical(dir_ + "/b/postgresql.conf").string()), std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("+ max_worker_processes = 20"), std::string::npos);
  EXPECT_EQ(out_.str().find("+ shared_buffers"), std::string::npos);
}

}  // namespace
}  // namespace ordanix::tuner

namespace ordanix::tuner {
namespace {

TEST_F(DbknobEngine, WarnsWhenTheDataDirectoryIsOfAnotherVersion) {
  opts_.yes = true;
  opts_.dry_run = true;
  std::ofstream(dir_ + "/PG_VERSION") << "15\n";
  EXPECT_EQ(Run(""), 0);
  EXPECT_EQ(err_.str().find("warning"), std::string::npos) << err_.str();

  opts_.pg_version = "17";
  EXPECT_EQ(Run(""), 0);
  EXPECT_NE(err_.str().find("is of PostgreSQL 15, but the recommendations are for 17"), std::string::npos)
      << err_.str();

  // A configuration file outside the data directory names it.
  fs::create_directories(dir_ + "/data");
  fs::rename(dir_ + "/PG_VERSION", dir_ + "/data/PG_VERSION");
  std::ofstream(conf_, std::ios::app) << "data_directory = '" << dir_ << "/data'\n";
  EXPECT_EQ(Run(""), 0);
  EXPECT_NE(err_.str().find("is of PostgreSQL 15"), std::string::npos) << err_.str();
}

}  // namespace
}  // namespace ordanix::tuner

namespace ordanix::tuner {
namespace {

TEST_F(DbknobEngine, WarnsWhenAnIncludedFileOverridesAWrittenLine) {
  fs::create_directories(dir_ + "/conf.d");
  std::ofstream(dir_ + "/conf.d/10-tuning.conf") << "shared_buffers = 512MB\nwork_mem = 64MB\n";
  std::ofstream(dir_ + "/early.conf") << "random_page_cost = 4\n";
  std::ofstream(conf_) << "include 'early.conf'\nshared_buffers = 128MB\ninclude_dir = 'conf.d'\n";
  opts_.yes = true;
  opts_.dry_run = true;
  EXPECT_EQ(Run(""), 0) << err_.str();
  std::string err = err_.str();
  EXPECT_NE(err.find("10-tuning.conf (included at line 3) sets shared_buffers again"), std::string::npos) << err;
  // work_mem is appended after the include, so it wins; the early include is overridden by us.
  EXPECT_EQ(err.find("sets work_mem"), std::string::npos) << err;
  EXPECT_EQ(err.find("random_page_cost"), std::string::npos) << err;
}

}  // namespace
}  // namespace ordanix::tuner
