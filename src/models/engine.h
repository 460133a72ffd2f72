// The database engine: one handle on one database, made by initDB for the main
// database or a tenant's. It owns the driver, the pool, the schema and the SQL
// log, and is shared by the DBDriver handles that wrap it; its connections close
// when the last of them lets go.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/pool.h"
#include "models/sql_driver.h"
#include "models/sql_log.h"

namespace ordanix::models {

class Engine {
 public:
  // The engine for driver `driver` and connection text `text`; nothing is contacted.
  // `watchdog` as for NewConnector.
  static Result<std::shared_ptr<Engine>> New(std::string_view driver, std::string_view text,
                                             std::string_view odbcDriver,
                                             std::shared_ptr<Watchdog> watchdog = nullptr);

  // The engine over a connector of the caller's (tests: a driver of their own).
  static std::shared_ptr<Engine> FromConnector(std::string driver, std::unique_ptr<Connector> connector);

  const std::string& DriverName() const { return driver_; }
  Dialect dialect() const { return pool_.dialect(); }

  // One parameterised statement (placeholders as Placeholder gives them), logged
  // to the SQL log when statements are shown.
  Result<Rows> Exec(std::string_view query, const Args& args);
  // A query whose rows go straight to `sink`; the row count.
  Result<int64_t> Query(std::string_view query, const Args& args, RowSink& sink);
  // Statements run together on one connection (Conn::QueryBatch), each logged
  // to the SQL log with the time of the whole batch; each one's error, or the
  // error that failed them all.
  Result<StatementErrors> QueryBatch(std::span<const Statement> statements);
  // One exchange with the database.
  Status Ping();

  // "$n" for PostgreSQL, "?" for the others; n counts from 1.
  std::string Placeholder(int n) const;

  // Set-up, done by initEngine before the engine is shared.
  void SetMaxIdleConns(int64_t n) { pool_.SetMaxIdleConns(n); }
  void SetMaxOpenConns(int64_t n) { pool_.SetMaxOpenConns(n); }
  void SetWaitTimeout(std::chrono::milliseconds d) { pool_.SetWaitTimeout(d); }
  // kStatementTimeout unless set; set it before the first statement.
  void SetStatementTimeout(std::chrono::milliseconds d) { pool_.SetStatementTimeout(d); }
  void SetSchema(std::string schema);
  const std::string& Schema() const { return schema_; }
  void SetLogger(std::shared_ptr<SqlLog> logger) { logger_ = std::move(logger); }
  const std::shared_ptr<SqlLog>& Logger() const { return logger_; }
  void ShowSQL(bool on) { showSQL_ = on; }

  PoolStats Stats() const { return pool_.Stats(); }

 private:
  Engine(std::string driver, std::unique_ptr<Connector> connector);

  const std::string driver_;
  Pool pool_;
  std::string schema_;
  std::shared_ptr<SqlLog> logger_;
  bool showSQL_ = false;
};

// initEngine: the engine for `text` with the db.* settings applied (pool sizes,
// SQL log, its level, schema). An error when the driver is unknown, the text is
// rejected or db.log cannot be created.
Result<std::shared_ptr<Engine>> initEngine(std::string_view dbName, std::string_view text,
                                           std::shared_ptr<Watchdog> watchdog = nullptr);

// initDB: builds the connection text for `dbName`, makes the engine and pings it.
// No engine (and an error in the log) when it cannot be made; an engine that does
// not answer the ping is returned all the same.
// `watchdog` bounds a MySQL engine's statements: the cron controller hands all
// its engines one (null: one of the engine's own).
std::shared_ptr<Engine> initDB(std::string_view dbName, std::shared_ptr<Watchdog> watchdog = nullptr);

// Field name to column name: lower-case words joined by underscores, runs of
// capitals kept together (ObjUUID -> obj_uuid, SrcDbUUID -> src_db_uuid).
std::string ColumnName(std::string_view field);

}  // namespace ordanix::models
