// The console database on a real server for the models tests: a server started
// once per test program, the schema fixture and its sample rows loaded, and the
// db.* settings that reach it through each driver.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "models/engine.h"
#include "support/mariadb_server.h"
#include "support/odbc_pg_driver.h"
#include "support/pg_server.h"

namespace ordanix::models::itest {

enum class Backend { Postgres, MariaDB, OdbcPostgres };
std::string BackendName(Backend b);

// Why `b` cannot run here, or none.
std::optional<std::string> Missing(Backend b);

// The schema fixture's files.
std::string SchemaFile();
std::string SampleRowsFile();

// PostgreSQL: database "console", the fixture in schema "app" (so that the
// search_path statement is what makes the queries find it).
// MariaDB: database "console".
// ODBC: the PostgreSQL server's database named after the ODBC user, the fixture
// in schema "app"; the DM text's schema selects it.
class ConsoleDb {
 public:
  static std::expected<std::unique_ptr<ConsoleDb>, std::string> Start(Backend b);

  // The settings that reach the console database (db.schema included).
  config::Config Settings() const;
  // The database name for initDB.
  std::string DbName() const { return "console"; }
  // Loads the fixture into another, empty database or schema `name` too.
  std::expected<void, std::string> CreateEmpty(const std::string& name);

  Backend backend() const { return backend_; }
  testsupport::PgServer* pg() const { return pg_.get(); }
  testsupport::MariaDbServer* mariadb() const { return my_.get(); }

 private:
  Backend backend_ = Backend::Postgres;
  std::unique_ptr<testsupport::PgServer> pg_;
  std::unique_ptr<testsupport::MariaDbServer> my_;
  std::unique_ptr<testsupport::OdbcPgDriver> odbc_;
};

// Makes the engine hold `n` connections at once: n statements whose rows wait
// until all n have their connection. After it the pool keeps up to db.max_idle
// of them. False when a statement failed or they did not meet within 60 s.
bool HoldLeasesAtOnce(Engine& engine, int n);

// The ODBC login: a role whose password holds the characters an ODBC connection
// string treats specially.
inline constexpr const char* kOdbcUser = "odbc_user";
inline constexpr const char* kOdbcPassword = "p}w;d {x} =y";

}  // namespace ordanix::models::itest
