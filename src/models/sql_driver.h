// The small interface our SQL drivers share: open a connection from a connection
// text, run one parameterised statement on it, tell a broken connection apart.
//
// Three implementations sit behind it: libpq (postgres_driver.cpp), MariaDB
// Connector/C (mysql_driver.cpp) and unixODBC for DM (odbc_driver.cpp). Values
// travel as text both ways; the records do their own conversions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ordanix::models {

class Watchdog;  // cancel.h

// One bound value. Every statement of the system binds texts; a missing value is NULL.
using Arg = std::optional<std::string>;
using Args = std::vector<Arg>;

// The rows of a query, every cell as text (NULL as no value), or the row count of
// a write ("rows matched" on every driver).
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> cells;
  int64_t affected = 0;
};

// One cell as the driver holds it: `data` is null for NULL. Valid only during
// the RowSink::Row call that hands it over.
struct CellRef {
  const char* data = nullptr;
  size_t size = 0;
};

// Receives the rows of a query straight from the driver's buffers, one call per
// row (not per cell: a wide result would pay an indirect call for every value).
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void Begin(size_t /*columns*/, size_t /*rowsHint*/) {}
  // The cells of one row, in column order.
  virtual void Row(std::span<const CellRef> cells) = 0;
  // Forget what was received: the statement is about to run again.
  virtual void Reset() = 0;
};

// How a statement is spelt for the database behind a driver.
enum class Dialect { Postgres, MySQL, DM };

// A failed statement or connect, and whether the connection it ran on is gone.
struct DriverError {
  Error error;
  bool broken = false;  // the connection must be discarded; the statement may be run again
};

template <class T>
using DriverResult = Expected<T, DriverError>;

// Bounds every driver applies itself (never written into the connection text).
// kStatementTimeout is the default of Connector::SetStatementTimeout.
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kStatementTimeout{60};

// The error of a statement stopped at its bound. Its connection is never reused
// and the statement is not run again.
inline constexpr std::string_view kStatementTimedOut = "statement timed out";

// One statement of a batch (Conn::QueryBatch) and where its rows go.
struct Statement {
  std::string_view query;
  const Args* args = nullptr;
  RowSink* sink = nullptr;
};

// Per statement of a batch: empty when it ran, else its error.
using StatementErrors = std::vector<std::optional<Error>>;

// One open connection. Used by one caller at a time (the pool sees to that).
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs `query` (placeholders in the driver's dialect) with `args` bound in order.
  virtual DriverResult<Rows> Exec(std::string_view query, const Args& args) = 0;
  // Runs a query and hands its rows to `sink`; the number of rows (or, for a
  // write, of rows matched). By default through Exec.
  virtual DriverResult<int64_t> Query(std::string_view query, const Args& args, RowSink& sink);
  // Runs the statements in order, each as Query runs it on its own (one that
  // fails leaves the others), and gives each one's error. A connection that
  // broke, or was left unusable, fails the whole batch. By default one Query
  // after the other; PostgreSQL sends them together (see there).
  virtual DriverResult<StatementErrors> QueryBatch(std::span<const Statement> statements);
  // One exchange with the server.
  virtual DriverResult<void> Ping() = 0;
  // False once the connection is known to be gone or left in an unknown state
  // (a statement that outlived its bound): the pool closes it instead of keeping it.
  virtual bool Usable() const = 0;
};

// Knows how to reach one database: built from a connection text that it checks
// without contacting the server; Open connects.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Dialect dialect() const = 0;
  // Opens a connection, bounded by kConnectTimeout, and makes `schema` current
  // on it (PostgreSQL, DM; MySQL has its database instead).
  virtual Result<std::unique_ptr<Conn>> Open(std::string_view schema) = 0;

  // How long one statement may take, from sending it to its last row, on the
  // connections opened from now on (tests shorten it; the daemon keeps 60 s).
  void SetStatementTimeout(std::chrono::milliseconds d) { statementTimeoutMs_ = d.count(); }
  std::chrono::milliseconds StatementTimeout() const { return std::chrono::milliseconds(statementTimeoutMs_.load()); }

 private:
  std::atomic<int64_t> statementTimeoutMs_{std::chrono::milliseconds(kStatementTimeout).count()};
};

// The driver registered under `driver` ("postgres", "mysql", "dm") for the
// connection text `text` and, for "dm", the ODBC driver name. Unknown driver or a
// text the driver rejects: an error that never shows the password. `watchdog`
// bounds MySQL's statements (null: one of the connector's own).
Result<std::unique_ptr<Connector>> NewConnector(std::string_view driver, std::string_view text,
                                                std::string_view odbcDriver,
                                                std::shared_ptr<Watchdog> watchdog = nullptr);

// Per driver; NewConnector picks one.
Result<std::unique_ptr<Connector>> NewPostgresConnector(std::string_view text);
Result<std::unique_ptr<Connector>> NewMySQLConnector(std::string_view text,
                                                     std::shared_ptr<Watchdog> watchdog = nullptr);
Result<std::unique_ptr<Connector>> NewDMConnector(std::string_view text, std::string_view odbcDriver);

// Replaces every occurrence of each secret in `text` with "******".
std::string MaskSecrets(std::string text, std::initializer_list<std::string_view> secrets);

// Double-quoted identifier (PostgreSQL, DM) or back-quoted one (MySQL); a quote
// inside is doubled.
std::string QuoteIdent(Dialect dialect, std::string_view name);

}  // namespace ordanix::models
