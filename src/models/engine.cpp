// The engine and its set-up from the db.* settings (initEngine, initDB).
#include "models/engine.h"

#include <fmt/format.h>

#include <cctype>

#include "base/fs.h"
#include "config/config.h"
#include "log/logger.h"
#include "models/connection_text.h"

namespace ordanix::models {

// The logger starts out as the stdout one, so logger_ can be used before SetLogger is called.
// Exec, Query, QueryBatch and Ping use it without a null check, so SetLogger must not be given
// null.
Engine::Engine(std::string driver, std::unique_ptr<Connector> connector)
    : driver_(std::move(driver)), pool_(std::move(connector)), logger_(SqlLog::Stdout()) {}

Result<std::shared_ptr<Engine>> Engine::New(std::string_view driver, std::string_view text,
                                            std::string_view odbcDriver, std::shared_ptr<Watchdog> watchdog) {
  auto connector = NewConnector(driver, text, odbcDriver, std::move(watchdog));
  if (!connector) return Fail(connector.error());
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<Engine>(new Engine(std::string(driver), std::move(*connector)));
}

std::shared_ptr<Engine> Engine::FromConnector(std::string driver, std::unique_ptr<Connector> connector) {
  return std::shared_ptr<Engine>(new Engine(std::move(driver), std::move(connector)));
}

void Engine::SetSchema(std::string schema) {
  // Copied here first and moved into the pool after; the other way round schema_ would be read
  // after the move.
  schema_ = schema;
  pool_.SetSchema(std::move(schema));
}

std::string Engine::Placeholder(int n) const {
  // For n = 3 this gives "$3" on PostgreSQL; elsewhere n is ignored and the arguments go by their
  // order.
  return dialect() == Dialect::Postgres ? "$" + std::to_string(n) : "?";
}

Result<Rows> Engine::Exec(std::string_view query, const Args& args) {
  const auto start = std::chrono::steady_clock::now();
  auto r = pool_.Exec(query, args);
  // Logged before the result is looked at, so a failed statement appears too. The time covers the
  // whole pool call.
  if (showSQL_) logger_->Statement(query, args, std::chrono::steady_clock::now() - start);
  if (!r) return Fail(r.error().error);
  return std::move(*r);
}

Result<int64_t> Engine::Query(std::string_view query, const Args& args, RowSink& sink) {
  const auto start = std::chrono::steady_clock::now();
  auto r = pool_.Query(query, args, sink);
  if (showSQL_) logger_->Statement(query, args, std::chrono::steady_clock::now() - start);
  if (!r) return Fail(r.error().error);
  return *r;
}

Result<StatementErrors> Engine::QueryBatch(std::span<const Statement> statements) {
  const auto start = std::chrono::steady_clock::now();
  auto r = pool_.QueryBatch(statements);
  // The duration is taken once, before the loop, so logging the first statements doesn't lengthen
  // the time shown for the later ones. Each args pointer is dereferenced here and must not be
  // null.
  if (showSQL_) {
    const auto took = std::chrono::steady_clock::now() - start;
    for (const Statement& st : statements) logger_->Statement(st.query, *st.args, took);
  }
  // Only a failure of the whole batch ends here; errors of single statements travel inside the
  // returned value.
  if (!r) return Fail(r.error().error);
  return std::move(*r);
}

Status Engine::Ping() {
  // Written before the exchange, so the line is there even when the ping fails, and it does not
  // depend on showSQL_.
  logger_->Write(SqlLevel::Info, fmt::format("PING DATABASE {}", driver_));
  return pool_.Ping();
}

Result<std::shared_ptr<Engine>> initEngine(std::string_view dbName, std::string_view text,
                                           std::shared_ptr<Watchdog> watchdog) {
  (void)dbName;  // the text names the database already
  const auto cfg = config::Cfg();
  // A reference into what cfg points to, so cfg has to stay in scope for as long as db is used.
  const config::DBConfig& db = cfg->DB;
  auto engine = Engine::New(db.Driver, text, db.OdbcDriver, std::move(watchdog));
  if (!engine) return Fail(engine.error());
  (*engine)->SetMaxIdleConns(db.MaxIdle);
  (*engine)->SetMaxOpenConns(db.MaxConn);

  // The file logger has to be in place before SetLevel below, or the level would go to the stdout
  // logger that it replaces. With ShowSQL off, the level does apply to the stdout logger.
  if (db.ShowSQL) {
    std::string dir = cfg->Log.Path;
    if (dir.empty()) {
      // With no log path set, an executable in /opt/app/bin logs to /opt/app/bin/../logs/db.log.
      // If its folder can't be found, dir stays empty.
      auto exe = base::ExecutableFolder();
      if (exe) dir = base::JoinPath({*exe, "../logs"});
    }
    auto logger = SqlLog::Create(base::JoinPath({dir, "db.log"}));
    if (!logger) {
      log::L().Error("models.init(fail to create db.log)", log::Err(logger.error()));
      return Fail(Error::Wrap("models.init(fail to create db.log)", logger.error()));
    }
    (*engine)->SetLogger(*logger);
    (*engine)->ShowSQL(true);
  }
  (*engine)->Logger()->SetLevel(db.LogLevel);
  (*engine)->SetSchema(db.Schema);
  return engine;
}

std::shared_ptr<Engine> initDB(std::string_view dbName, std::shared_ptr<Watchdog> watchdog) {
  const auto cfg = config::Cfg();
  auto text = BuildConnectionText(cfg->DB, dbName);
  // Failures end as a null pointer with the reason in the log only, so callers must check for
  // null.
  if (!text) {
    log::L().Error("models.init(fail to init DB engine)", log::Err(text.error()));
    return nullptr;
  }
  auto engine = initEngine(dbName, *text, std::move(watchdog));
  if (!engine) {
    log::L().Error("models.init(fail to init DB engine)", log::Err(engine.error()));
    return nullptr;
  }
  if (auto ping = (*engine)->Ping(); !ping) {
    // Kept all the same: the pool connects again on later use.
    log::L().Warn("DB ping failed", log::Err(ping.error()));
  }
  return *engine;
}

std::string ColumnName(std::string_view field) {
  std::string out;
  out.reserve(field.size() + 4);
  for (size_t i = 0; i < field.size(); ++i) {
    // The cast matters because std::isupper and its kin are undefined for negative values, which a
    // plain char above 127 can have.
    const unsigned char ch = static_cast<unsigned char>(field[i]);
    // In HTTPServer the S follows a capital and precedes a lower-case letter, giving http_server.
    // A capital after a digit opens no new word, so Sha256Sum becomes sha256sum.
    if (std::isupper(ch) && i > 0) {
      const unsigned char prev = static_cast<unsigned char>(field[i - 1]);
      const bool nextLower = i + 1 < field.size() && std::islower(static_cast<unsigned char>(field[i + 1]));
      // A new word starts after a lower-case letter, and at the last capital of
      // a run when a lower-case letter follows it (SrcDbUUID, IsSsl).
      if (std::islower(prev) || (std::isupper(prev) && nextLower)) {
        if (out.empty() || out.back() != '_') out += '_';
      }
    }
    out += static_cast<char>(std::tolower(ch));
  }
  return out;
}

}  // namespace ordanix::models
