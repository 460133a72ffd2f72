// The driver registry and the helpers the drivers share: the default row
// delivery through Exec, secret masking in error texts, identifier quoting.
#include "models/sql_driver.h"

#include <fmt/format.h>

namespace ordanix::models {

// Picks a connector by exact driver name and gives Conn its fallback paths. QueryBatch runs its
// statements one by one through Query, and Query stores the whole result through Exec before
// passing the rows to the sink. A driver that overrides Query therefore changes what the default
// batch runs as well.
Result<std::unique_ptr<Connector>> NewConnector(std::string_view driver, std::string_view text,
                                                std::string_view odbcDriver, std::shared_ptr<Watchdog> watchdog) {
  if (driver == "postgres") return NewPostgresConnector(text);
  if (driver == "mysql") return NewMySQLConnector(text, std::move(watchdog));
  if (driver == "dm") return NewDMConnector(text, odbcDriver);
  return Fail(fmt::format("sql: unknown driver \"{}\"", driver));
}

DriverResult<int64_t> Conn::Query(std::string_view query, const Args& args, RowSink& sink) {
  auto rows = Exec(query, args);
  if (!rows) return std::unexpected(rows.error());
  sink.Begin(rows->columns.size(), rows->cells.size());
  std::vector<CellRef> refs;
  for (const auto& row : rows->cells) {
    refs.clear();
    // An empty text keeps a non-null pointer with size 0, which tells it apart from NULL.
    for (const auto& cell : row) refs.push_back(cell ? CellRef{cell->data(), cell->size()} : CellRef{});
    sink.Row(refs);
  }
  return rows->affected;
}

DriverResult<StatementErrors> Conn::QueryBatch(std::span<const Statement> statements) {
  StatementErrors errors;
  errors.reserve(statements.size());
  for (const Statement& st : statements) {
    auto n = Query(st.query, *st.args, *st.sink);
    if (n) {
      errors.emplace_back();
      continue;
    }
    // Sinks of earlier statements have already received their rows when a broken connection fails
    // the batch here.
    if (n.error().broken || !Usable()) return std::unexpected(n.error());
    errors.emplace_back(n.error().error);
  }
  return errors;
}

std::string MaskSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes behind the six asterisks. With the secret "*", "a*b" becomes "a******b"
    // and goes on at "b"; searching the mask again would never end.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 6)) {
      text.replace(at, secret.size(), "******");
    }
  }
  return text;
}

std::string QuoteIdent(Dialect dialect, std::string_view name) {
  const char q = dialect == Dialect::MySQL ? '`' : '"';
  std::string out(1, q);
  for (char ch : name) {
    if (ch == q) out += q;
    out += ch;
  }
  out += q;
  return out;
}

}  // namespace ordanix::models
