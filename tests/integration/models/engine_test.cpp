// The engine against real servers: passwords and names in the connection texts,
// TLS, the SQL log, wrong passwords, connect bounds, and surviving a database
// that is down at start or restarts while the engine is in use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "integration/models/console_db.h"
#include "models/connection_text.h"
#include "models/db_driver.h"

namespace ordanix::models {
namespace {

using namespace std::chrono_literals;
using testsupport::MariaDbOptions;
using testsupport::MariaDbServer;
using testsupport::PgOptions;
using testsupport::PgServer;
using testsupport::ReadFile;
using testsupport::TempDir;

// Leaves the database name out; Open and initDB take it as an argument.
config::Config PgSettings(const PgServer& pg) {
  config::Config c;
  c.DB.Driver = "postgres";
  c.DB.Host = "127.0.0.1";
  c.DB.Port = pg.port();
  c.DB.User = pg.user();
  c.DB.Password = pg.password();
  c.DB.SSL = false;
  return c;
}

// initEngine plus a ping, keeping the ping's error (initDB only logs it).
struct Opened {
  // Null when the connection text or the engine could not be made. A failed ping leaves the engine
  // set, so tests check the two separately.
  std::shared_ptr<Engine> engine;
  Status ping;
};
// Works from the published configuration, so config::Publish has to come first.
Opened Open(std::string_view dbName) {
  auto text = BuildConnectionText(config::Cfg()->DB, dbName);
  if (!text) return {nullptr, Fail(text.error())};
  auto e = initEngine(dbName, *text);
  if (!e) return {nullptr, Fail(e.error())};
  auto ping = (*e)->Ping();
  return {*e, ping};
}

std::string Scalar(Engine& e, const std::string& sql) {
  auto rows = e.Exec(sql, {});
  if (!rows || rows->cells.empty() || rows->cells[0].empty() || !rows->cells[0][0]) return "<none>";
  return *rows->cells[0][0];
}

// A listener that never answers: connects succeed, the handshake never comes.
class SilentListener {
 public:
  // The kernel completes connections for a listening socket up to its backlog, so clients connect
  // although accept is never called. The port stays 0 in the zeroed address, so bind picks one and
  // getsockname reads it back.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address holds the port in network byte order.
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class PgEngine : public ::testing::Test {
 protected:
  void SetUp() override { ORDANIX_SKIP_IF_MISSING(PgServer::Missing()); }
};

TEST_F(PgEngine, PasswordWithTwoBlanksAndAQuoteLogsIn) {
  PgOptions o;
  // A raw string, so the backslash is a real character of the password. Together with the quote
  // and the double blank it tests the quoting in the connection text.
  o.password = R"(two  blanks ' and \ too)";
  auto pg = PgServer::Start(o);
  ASSERT_TRUE(pg) << pg.error();
  config::Publish(PgSettings(**pg));
  auto opened = Open("postgres");
  ASSERT_NE(opened.engine, nullptr);
  ASSERT_TRUE(opened.ping) << opened.ping.error().Text();
  // Asks the server itself who is logged in, which a successful ping alone does not show.
  EXPECT_EQ(Scalar(*opened.engine, "SELECT current_user"), (*pg)->user());
}

TEST_F(PgEngine, TenantNamesWithBlanksStayOnTheConfiguredServer) {
  auto pg = PgServer::Start();
  ASSERT_TRUE(pg) << pg.error();
  ASSERT_EQ((*pg)->Psql(R"(CREATE DATABASE "my tenant")").exitCode, 0);
  config::Publish(PgSettings(**pg));

  auto ok = Open("my tenant");
  ASSERT_TRUE(ok.ping) << ok.ping.error().Text();
  EXPECT_EQ(Scalar(*ok.engine, "SELECT current_database()"), "my tenant");

  // Words that would be keywords in the text stay part of the database name: the
  // connection reaches our server, which knows no such database.
  auto redirected = Open("x host=192.0.2.1 port=1");
  // The engine is made without the database being checked; the unknown name shows up in the ping.
  ASSERT_NE(redirected.engine, nullptr);
  ASSERT_FALSE(redirected.ping);
  // The server quotes the whole name back, which proves both that it was reached and that host and
  // port were not read as settings.
  EXPECT_NE(redirected.ping.error().Text().find(R"(database "x host=192.0.2.1 port=1" does not exist)"),
            std::string::npos)
      << redirected.ping.error().Text();
}

TEST_F(PgEngine, WrongPasswordNamesCauseAndAddressNeverThePassword) {
  auto pg = PgServer::Start();
  ASSERT_TRUE(pg) << pg.error();
  auto cfg = PgSettings(**pg);
  cfg.DB.Password = "wrong-but-secret";
  config::Publish(cfg);
  auto opened = Open("postgres");
  ASSERT_NE(opened.engine, nullptr);  // the engine is kept
  ASSERT_FALSE(opened.ping);
  const std::string& text = opened.ping.error().Text();
  // Cause, host and port must all be in the message so that a log line is enough to find the
  // server; the last check keeps the password out of it.
  EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string((*pg)->port())), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong-but-secret"), std::string::npos) << text;
}

TEST_F(PgEngine, RequireEncryptsWithoutCheckingTheCertificate) {
  PgOptions o;
  o.tls = true;
  auto pg = PgServer::Start(o);
  ASSERT_TRUE(pg) << pg.error();
  auto cfg = PgSettings(**pg);
  cfg.DB.SSL = true;
  config::Publish(cfg);
  auto opened = Open("postgres");
  ASSERT_TRUE(opened.ping) << opened.ping.error().Text();
  // Asks the server about this very connection, by its backend pid, instead of relying on the
  // client's setting.
  EXPECT_EQ(Scalar(*opened.engine, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");

  // The same server still offers TLS, so "false" below shows that the setting decided it and not a
  // lack of support.
  cfg.DB.SSL = false;
  config::Publish(cfg);
  auto plain = Open("postgres");
  ASSERT_TRUE(plain.ping) << plain.ping.error().Text();
  EXPECT_EQ(Scalar(*plain.engine, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "false");
}

TEST_F(PgEngine, ShowSQLWritesStatementsToDbLog) {
  auto pg = PgServer::Start();
  ASSERT_TRUE(pg) << pg.error();
  TempDir logs("ordanix-logs");
  auto cfg = PgSettings(**pg);
  cfg.Log.Path = logs.path();
  cfg.DB.ShowSQL = true;
  // The log path and ShowSQL are part of the configuration, so they are published before initDB
  // makes the engine.
  config::Publish(cfg);
  DBDriver db(initDB("postgres"));
  ASSERT_NE(db.DB, nullptr);
  db.GetTenantByCCUUID("cc-42");  // no such table: still a logged statement
  const std::string text = ReadFile(logs.path() + "/db.log");
  // The statement is logged with its placeholder, and the argument follows in brackets.
  EXPECT_NE(text.find(R"([SQL] SELECT "id", "tenant_name", "cc_uuid" FROM "tenant" WHERE "cc_uuid" = $1 LIMIT 1 [cc-42] - )"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[models] [info]  "), std::string::npos);
  EXPECT_EQ(text.find((*pg)->password()), std::string::npos);

  // A new directory is needed: the first already holds a db.log, so its presence there would prove
  // nothing about the quiet engine.
  cfg.DB.ShowSQL = false;
  TempDir quiet("ordanix-logs");
  cfg.Log.Path = quiet.path();
  config::Publish(cfg);
  DBDriver silent(initDB("postgres"));
  silent.GetAllTenant();
  EXPECT_FALSE(std::filesystem::exists(quiet.path() + "/db.log"));
}

TEST_F(PgEngine, DownAtStartThenUpWithTheSameEngine) {
  auto pg = PgServer::Start();
  ASSERT_TRUE(pg) << pg.error();
  ASSERT_EQ((*pg)->Psql("CREATE TABLE tenant (id bigint, tenant_name text, cc_uuid text);"
                        "INSERT INTO tenant VALUES (1, '__default__', 'cc-1')")
                .exitCode,
            0);
  // The server is down before the settings are published, so the engine's first contact with it
  // fails.
  ASSERT_TRUE((*pg)->Stop());
  config::Publish(PgSettings(**pg));
  auto engine = initDB("postgres");
  ASSERT_NE(engine, nullptr);  // kept although the ping failed
  DBDriver db(engine);
  // Reads and writes report the outage differently: the list is simply empty, while the update
  // returns an error.
  EXPECT_TRUE(db.GetAllTenant().empty());
  EXPECT_FALSE(db.UpdateStateColumn("nodes", "node_uuid", "n", State{"x"}));

  ASSERT_TRUE((*pg)->Restart());
  // The one inserted row arrives through the engine made during the outage; initDB is not called
  // again.
  EXPECT_EQ(db.GetAllTenant().size(), 1u);
}

TEST_F(PgEngine, RestartWhileRunningFailsThenRecoversWithoutANewEngine) {
  auto pg = PgServer::Start();
  ASSERT_TRUE(pg) << pg.error();
  ASSERT_EQ((*pg)->Psql("CREATE TABLE nodes (node_uuid text, state text); INSERT INTO nodes VALUES ('n-1', NULL)")
                .exitCode,
            0);
  auto cfg = PgSettings(**pg);
  // Matches the four leases below, so the pool may keep all four connections when they come back.
  cfg.DB.MaxIdle = 4;
  config::Publish(cfg);
  DBDriver db(initDB("postgres"));
  ASSERT_NE(db.DB, nullptr);
  // Fill the idle list, so that after the restart every kept connection is dead:
  // four leases held at once, so four connections are open when they come back.
  ASSERT_TRUE(itest::HoldLeasesAtOnce(*db.DB, 4));
  const int64_t idleBefore = db.DB->Stats().idle;
  // At least two are needed, because the two statements run during the outage are each expected to
  // use up one kept connection.
  ASSERT_GE(idleBefore, 2);

  ASSERT_TRUE((*pg)->Stop());
  auto start = std::chrono::steady_clock::now();
  auto down = db.UpdateStateColumn("nodes", "node_uuid", "n-1", State{"down"});
  EXPECT_FALSE(down);
  // The outage must be reported promptly and not leave the caller hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_TRUE(db.GetAllRes().empty());

  ASSERT_TRUE((*pg)->Restart());
  // Every kept connection died with the old server: each is found out on use,
  // closed, and its statement run again on a fresh one.
  for (int i = 0; i < 6; ++i) {
    // Six updates are more than the four connections that can have been kept, so the loop
    // continues past the last dead one.
    auto n = db.UpdateStateColumn("nodes", "node_uuid", "n-1", State{"up"});
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 1);
  }
  // Two found while down, and one more after when more were kept (the newest idle
  // goes out first); a slow run may have kept only two.
  EXPECT_GE(db.DB->Stats().brokenClosed, std::min<int64_t>(3, idleBefore));
  // Only connections kept from before the outage may be counted as broken. A higher number would
  // mean that fresh ones were discarded too.
  EXPECT_LE(db.DB->Stats().brokenClosed, idleBefore);
}

// Unlike the test before, no statement runs while the server is down, so the dead connection is
// first noticed by the update after the restart.
TEST_F(PgEngine, RestartIsSurvivedByIdleConnectionsThroughTheRetry) {
  auto pg = PgServer::Start();
  ASSERT_TRUE(pg) << pg.error();
  ASSERT_EQ((*pg)->Psql("CREATE TABLE nodes (node_uuid text, state text); INSERT INTO nodes VALUES ('n-1', NULL)")
                .exitCode,
            0);
  config::Publish(PgSettings(**pg));
  DBDriver db(initDB("postgres"));
  ASSERT_TRUE(db.UpdateStateColumn("nodes", "node_uuid", "n-1", State{"a"}));
  // Exactly one connection is idle, so the count of broken ones below can be exact as well.
  ASSERT_EQ(db.DB->Stats().idle, 1);
  ASSERT_TRUE((*pg)->Restart());
  // The idle connection died with the old server; the statement is run once more
  // on a fresh one and the caller sees no error.
  auto n = db.UpdateStateColumn("nodes", "node_uuid", "n-1", State{"b"});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(db.DB->Stats().brokenClosed, 1);
}

// One listener serves both drivers, each with an engine of its own. User, password and database
// name do not matter, since the exchange never gets as far as a login.
TEST(EngineConnectBound, AServerThatNeverAnswersIsGivenUpAfterFiveSeconds) {
  SilentListener silent;
  for (std::string driver : {"postgres", "mysql"}) {
    config::Config c;
    c.DB.Driver = driver;
    c.DB.Host = "127.0.0.1";
    c.DB.Port = silent.port();
    c.DB.User = "u";
    c.DB.Password = "p";
    c.DB.SSL = false;
    config::Publish(c);
    // Timed around the whole of Open, because the wait may fall in making the engine or in the
    // ping.
    auto start = std::chrono::steady_clock::now();
    auto opened = Open("d");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(opened.engine, nullptr) << driver;
    EXPECT_FALSE(opened.ping) << driver;
    // The lower bound shows that the time went into waiting; a refused connection would return at
    // once.
    EXPECT_GE(took, 4s) << driver;
    EXPECT_LT(took, 12s) << driver;  // one connect of 5 s, and the one retry never happens for a connect
  }
}

class MariaDbEngine : public ::testing::Test {
 protected:
  void SetUp() override { ORDANIX_SKIP_IF_MISSING(MariaDbServer::Missing()); }
  // Takes db.ssl as a parameter because the TLS test runs both settings against one server.
  static config::Config Settings(const MariaDbServer& my, bool ssl) {
    config::Config c;
    c.DB.Driver = "mysql";
    c.DB.Host = "127.0.0.1";
    c.DB.Port = my.port();
    c.DB.User = my.user();
    c.DB.Password = my.password();
    c.DB.SSL = ssl;
    return c;
  }
};

TEST_F(MariaDbEngine, SkipVerifyEncryptsAndFalseDoesNot) {
  MariaDbOptions o;
  o.tls = true;
  // Blanks, a quote and the separators @ : / ? would break a connection text that inserted the
  // password unquoted.
  o.password = "pw with blanks ' and @:/?";
  auto my = MariaDbServer::Start(o);
  ASSERT_TRUE(my) << my.error();
  ASSERT_EQ((*my)->Sql("CREATE DATABASE t").exitCode, 0);
  struct Case {
    bool ssl;
    bool encrypted;
  };
  // Both cases use the same TLS server, so the difference comes from db.ssl alone.
  for (Case c : {Case{true, true}, Case{false, false}}) {
    config::Publish(Settings(**my, c.ssl));
    auto opened = Open("t");
    ASSERT_TRUE(opened.ping) << opened.ping.error().Text();
    auto rows = opened.engine->Exec("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {});
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_EQ(rows->cells.size(), 1u);
    // The row holds the variable's name and its value; MariaDB leaves the cipher empty on an
    // unencrypted session. With ssl true, empty() must be false, which equals !encrypted.
    EXPECT_EQ(rows->cells[0][1].value_or("").empty(), !c.encrypted) << "db.ssl " << c.ssl;
  }
}

TEST_F(MariaDbEngine, WrongPasswordNamesCauseAndAddressNeverThePassword) {
  auto my = MariaDbServer::Start();
  ASSERT_TRUE(my) << my.error();
  auto cfg = Settings(**my, false);
  cfg.DB.Password = "wrong-but-secret";
  config::Publish(cfg);
  // No database is named, so an unknown one cannot be the reason for the failure.
  auto opened = Open("");
  ASSERT_NE(opened.engine, nullptr);
  ASSERT_FALSE(opened.ping);
  const std::string& text = opened.ping.error().Text();
  EXPECT_NE(text.find("Access denied"), std::string::npos) << text;
  // Host and port are expected joined by a colon here, whereas the PostgreSQL test looks for them
  // separately.
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string((*my)->port())), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong-but-secret"), std::string::npos) << text;
}

TEST_F(MariaDbEngine, RestartIsSurvived) {
  auto my = MariaDbServer::Start();
  ASSERT_TRUE(my) << my.error();
  ASSERT_EQ((*my)->Sql("CREATE DATABASE t; CREATE TABLE t.nodes (node_uuid varchar(40), state text);"
                       "INSERT INTO t.nodes VALUES ('n-1', 'x')")
                .exitCode,
            0);
  config::Publish(Settings(**my, false));
  DBDriver db(initDB("t"));
  // Run before the restart so that the engine has already been connected when its server goes
  // away.
  ASSERT_TRUE(db.UpdateStateColumn("nodes", "node_uuid", "n-1", State{"a"}));
  ASSERT_TRUE((*my)->Restart());
  auto n = db.UpdateStateColumn("nodes", "node_uuid", "n-1", State{"b"});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
}

TEST(OdbcEngine, ReconnectsAfterARestart) {
  ORDANIX_SKIP_IF_MISSING(itest::Missing(itest::Backend::OdbcPostgres));
  auto console = itest::ConsoleDb::Start(itest::Backend::OdbcPostgres);
  ASSERT_TRUE(console) << console.error();
  config::Publish((*console)->Settings());
  // With this driver the login decides which database is reached, so the name passed here has no
  // effect.
  DBDriver db(initDB("unused by dm"));
  ASSERT_NE(db.DB, nullptr);
  // The value comes from the sample rows. Reading it first shows that the connection worked before
  // the outage.
  ASSERT_EQ(db.GetCCUUID(), "cc-0001");

  ASSERT_TRUE((*console)->pg()->Stop());
  // A failed read gives an empty string, so the outage looks the same as a missing value here; the
  // update on the next line returns an error instead.
  EXPECT_EQ(db.GetCCUUID(), "");
  EXPECT_FALSE(db.UpdateStateColumn("nodes", "node_uuid", "node-1111", State{"x"}));
  ASSERT_TRUE((*console)->pg()->Restart());
  EXPECT_EQ(db.GetCCUUID(), "cc-0001");
  auto n = db.UpdateStateColumn("nodes", "node_uuid", "node-1111", State{"back"});
  ASSERT_TRUE(n) << n.error().Text();
  // One row changed: the statement reached the sample node after the restart, through the same
  // engine.
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace ordanix::models
