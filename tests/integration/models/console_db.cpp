/*
 * Brings up a database server for one of three backends, loads the schema fixture and sample rows,
 * and supplies the settings with which an engine reaches them. ConsoleDb::Start fills backend_ and
 * the server members that go with it; Settings and CreateEmpty branch on these, so they need an
 * object that came out of Start. The ODBC backend runs on a PostgreSQL server too, with a login
 * and a database of its own. HoldLeasesAtOnce stands apart: its threads keep their queries open
 * until all have arrived, which forces that many connections at once.
 */
#include "integration/models/console_db.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace ordanix::models::itest {

using testsupport::MariaDbServer;
using testsupport::OdbcPgDriver;
using testsupport::PgServer;

std::string BackendName(Backend b) {
  switch (b) {
    case Backend::Postgres: return "Postgres";
    case Backend::MariaDB: return "MariaDB";
    default: return "OdbcPostgres";
  }
}

// ODBC needs both the PostgreSQL server and the driver, so it passes through two checks; the
// server's reason comes first.
std::optional<std::string> Missing(Backend b) {
  if (b == Backend::MariaDB) return MariaDbServer::Missing();
  if (auto why = PgServer::Missing()) return why;
  if (b == Backend::OdbcPostgres) return OdbcPgDriver::Missing();
  return std::nullopt;
}

static std::string SourceDir() {
  // The environment variable wins over the path compiled in, so a built test can be run against a
  // source tree elsewhere.
  const char* dir = std::getenv("ORDANIX_SOURCE_DIR");
  return dir ? dir : ORDANIX_TEST_SOURCE_DIR;
}
std::string SchemaFile() { return SourceDir() + "/tests/fixtures/schema/console.sql"; }
std::string SampleRowsFile() { return SourceDir() + "/tests/fixtures/schema/sample_rows.sql"; }

namespace {

// A psql script that loads the fixture into schema `schema`, with or without rows.
std::string PgLoadScript(const std::string& dir, const std::string& schema, bool rows) {
  std::string path = dir + "/load-" + schema + ".sql";
  std::ofstream f(path);
  // The search_path holds for the whole psql session, so unqualified table names in the included
  // files land in the new schema.
  f << "CREATE SCHEMA \"" << schema << "\";\nSET search_path TO \"" << schema << "\";\n\\i " << SchemaFile() << "\n";
  if (rows) f << "\\i " << SampleRowsFile() << "\n";
  // The stream is closed on return, so the script is complete when the caller passes it to psql.
  return path;
}

}  // namespace

std::expected<std::unique_ptr<ConsoleDb>, std::string> ConsoleDb::Start(Backend b) {
  auto db = std::make_unique<ConsoleDb>();
  db->backend_ = b;
  // Holds the load script and must live until psql has read it, thus to the end of this function.
  testsupport::TempDir scratch("ordanix-load");
  if (b == Backend::MariaDB) {
    auto my = MariaDbServer::Start();
    if (!my) return std::unexpected(my.error());
    db->my_ = std::move(*my);
    // The braces evaluate left to right: database, schema, rows. All three have run before the
    // first result is checked, and the earliest failure is the one reported.
    for (auto r : {db->my_->Sql("CREATE DATABASE console"), db->my_->SqlFile(SchemaFile(), "console"),
                   db->my_->SqlFile(SampleRowsFile(), "console")}) {
      if (r.exitCode != 0) return std::unexpected("loading the fixture: " + r.output);
    }
    return db;
  }
  // Kept in the object because Settings takes the driver's name from it.
  if (b == Backend::OdbcPostgres) db->odbc_ = std::make_unique<OdbcPgDriver>();
  auto pg = PgServer::Start();
  if (!pg) return std::unexpected(pg.error());
  db->pg_ = std::move(*pg);
  std::string database = "console";
  if (b == Backend::OdbcPostgres) {
    // The DM text names no database: the ODBC login reaches the one named after it.
    database = kOdbcUser;
    std::string pw = kOdbcPassword;
    // Dollar quoting takes the password as it is, so its special characters need no escaping in
    // the SQL.
    auto role = db->pg_->Psql("CREATE ROLE " + std::string(kOdbcUser) + " LOGIN SUPERUSER PASSWORD $pw$" + pw +
                              "$pw$");
    if (role.exitCode != 0) return std::unexpected("role: " + role.output);
  }
  auto create = db->pg_->Psql("CREATE DATABASE \"" + database + "\"");
  if (create.exitCode != 0) return std::unexpected("create database: " + create.output);
  // Settings names the same schema, "app"; the two must change together.
  auto load = db->pg_->PsqlFile(PgLoadScript(scratch.path(), "app", true), database);
  if (load.exitCode != 0) return std::unexpected("loading the fixture: " + load.output);
  return db;
}

std::expected<void, std::string> ConsoleDb::CreateEmpty(const std::string& name) {
  if (my_) {
    auto r = my_->Sql("CREATE DATABASE `" + name + "`");
    if (r.exitCode != 0) return std::unexpected(r.output);
    return {};
  }
  // An empty schema (ODBC) or an empty database (PostgreSQL): no tables at all.
  auto r = backend_ == Backend::OdbcPostgres ? pg_->Psql("CREATE SCHEMA \"" + name + "\"", kOdbcUser)
                                             : pg_->Psql("CREATE DATABASE \"" + name + "\"");
  if (r.exitCode != 0) return std::unexpected(r.output);
  return {};
}

namespace {

// Rows that wait at a meeting point until every holder has arrived.
struct Meeting {
  std::mutex mu;  // guards arrived
  std::condition_variable cv;
  int arrived = 0;
  int expected = 0;
  // Counts the caller in, wakes the others and waits for the rest; false after 60 s. The test is
  // >= because a failed holder sets arrived to the full number: with 4 expected, a later arrival
  // makes it 5 and must still pass.
  bool Arrive() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(60), [this] { return arrived >= expected; });
  }
};

class MeetingSink final : public RowSink {
 public:
  explicit MeetingSink(Meeting& m) : m_(m) {}
  // Blocks inside the row callback, while the query is still running, and that is what keeps its
  // connection in use.
  void Row(std::span<const CellRef> /*cells*/) override { met_ = m_.Arrive(); }
  void Reset() override {}
  bool met() const { return met_; }

 private:
  Meeting& m_;
  // Stays false when the query fails before delivering a row.
  bool met_ = false;
};

}  // namespace

bool HoldLeasesAtOnce(Engine& engine, int n) {
  Meeting meeting;
  meeting.expected = n;
  std::atomic<int> met{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < n; ++i) {
    holders.emplace_back([&] {
      MeetingSink sink(meeting);
      auto r = engine.Query("SELECT 1", {}, sink);
      // Counted only when the query succeeded and its row met the others. A holder that fails is
      // left out, so the total stays below n even though the rest are released.
      if (r && sink.met()) ++met;
      if (!r || !sink.met()) {
        // Free the others rather than leave them waiting out the 60 s.
        std::lock_guard lock(meeting.mu);
        meeting.arrived = n;
        meeting.cv.notify_all();
      }
    });
  }
  // The threads use meeting, met and engine by reference, so all must end before this function
  // returns.
  for (auto& t : holders) t.join();
  return met == n;
}

// Valid for an object made by Start, since each case reads the server member that Start filled for
// that backend.
config::Config ConsoleDb::Settings() const {
  config::Config c;
  c.DB.Host = "127.0.0.1";
  c.DB.SSL = false;
  c.DB.MaxConn = 15;
  c.DB.MaxIdle = 2;
  switch (backend_) {
    case Backend::Postgres:
      c.DB.Driver = "postgres";
      c.DB.Port = pg_->port();
      c.DB.User = pg_->user();
      c.DB.Password = pg_->password();
      c.DB.Schema = "app";
      break;
    case Backend::MariaDB:
      c.DB.Driver = "mysql";
      c.DB.Port = my_->port();
      c.DB.User = my_->user();
      c.DB.Password = my_->password();
      c.DB.Schema = "public";
      break;
    case Backend::OdbcPostgres:
      c.DB.Driver = "dm";
      c.DB.OdbcDriver = odbc_->name();
      c.DB.Port = pg_->port();
      c.DB.User = kOdbcUser;
      c.DB.Password = kOdbcPassword;
      c.DB.Schema = "app";
      break;
  }
  return c;
}

}  // namespace ordanix::models::itest
