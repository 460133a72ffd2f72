// The PostgreSQL driver over libpq. The connection text is a libpq conninfo and is
// handed over as it is; the connect bound rides beside it as its own keyword.
// Statements go out as one-shot parameterised queries (PQsendQueryParams: one round
// trip) and their results are awaited with poll(2) under kStatementTimeout.
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <libpq-fe.h>

#include "models/sql_driver.h"

namespace ordanix::models {
namespace {

using Clock = std::chrono::steady_clock;

std::string TrimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq's parse errors quote pieces of the text, which may be the password: keep
// the sentence, drop what is between double quotes.
std::string DropQuoted(const std::string& s) {
  std::string out;
  bool inside = false;
  for (char ch : s) {
    if (ch == '"') {
      if (!inside) out += "\"...\"";
      inside = !inside;
    } else if (!inside) {
      out += ch;
    }
  }
  return out;
}

class PgConn final : public Conn {
 public:
  PgConn(PGconn* c, std::string password) : c_(c), password_(std::move(password)) {}
  ~PgConn() override { PQfinish(c_); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  DriverResult<Rows> Exec(std::string_view query, const Args& args) override {
    Rows rows;
    Collector c(rows);
    auto n = Query(query, args, c);
    if (!n) return std::unexpected(n.error());
    rows.affected = *n;
    return rows;
  }

  DriverResult<int64_t> Query(std::string_view query, const Args& args, RowSink& sink) override {
    std::string q(query);
    std::vector<const char*> values;
    values.reserve(args.size());
    for (const auto& a : args) values.push_back(a ? a->c_str() : nullptr);
    if (PQsendQueryParams(c_, q.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0) == 0) {
      return Failure();
    }
    return Collect(Clock::now() + kStatementTimeout, sink);
  }

  DriverResult<void> Ping() override {
    auto r = Exec("SELECT 1", {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  bool Usable() const override { return !abandoned_ && PQstatus(c_) == CONNECTION_OK; }

 private:
  std::unexpected<DriverError> Failure(std::string text = {}) {
    if (text.empty()) text = TrimNewlines(PQerrorMessage(c_));
    bool broken = PQstatus(c_) == CONNECTION_BAD;
    return std::unexpected(DriverError{Error(MaskSecrets(std::move(text), {password_})), broken});
  }

  // Waits until the socket has input or the deadline passes; false on time-out.
  bool WaitReadable(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{PQsocket(c_), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return true;  // let PQconsumeInput report the socket's fault
    }
  }

  // Gathers rows into a Rows record, for Exec.
  class Collector final : public RowSink {
   public:
    explicit Collector(Rows& rows) : rows_(rows) {}
    void Begin(size_t columns, size_t rowsHint) override {
      width_ = columns;
      rows_.cells.reserve(rowsHint);
    }
    void Cell(const char* data, size_t len) override {
      if (row_.empty()) row_.reserve(width_);
      if (data) {
        row_.emplace_back(std::in_place, data, len);
      } else {
        row_.emplace_back();
      }
    }
    void EndRow() override { rows_.cells.push_back(std::move(row_)); row_.clear(); }
    void Reset() override { rows_.cells.clear(); }

   private:
    Rows& rows_;
    std::vector<std::optional<std::string>> row_;
    size_t width_ = 0;
  };

  DriverResult<int64_t> Collect(Clock::time_point deadline, RowSink& sink) {
    int64_t affected = 0;
    bool begun = false;
    std::optional<DriverError> failure;
    for (;;) {
      while (PQisBusy(c_) != 0) {
        if (!WaitReadable(deadline)) {
          // The server did not answer in time: ask it to stop, and never reuse a
          // connection whose protocol state is unknown.
          if (PGcancel* cancel = PQgetCancel(c_)) {
            char buf[256];
            PQcancel(cancel, buf, sizeof buf);
            PQfreeCancel(cancel);
          }
          abandoned_ = true;
          return std::unexpected(DriverError{Error("statement timed out"), false});
        }
        if (PQconsumeInput(c_) == 0) return Failure();
      }
      PGresult* res = PQgetResult(c_);
      if (res == nullptr) break;
      switch (PQresultStatus(res)) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK: {
          const int nf = PQnfields(res);
          const int nt = PQntuples(res);
          if (!begun) sink.Begin(static_cast<size_t>(nf), static_cast<size_t>(nt));
          begun = true;
          for (int t = 0; t < nt; ++t) {
            for (int f = 0; f < nf; ++f) {
              // Only an empty value can be NULL: ask libpq just then.
              const int len = PQgetlength(res, t, f);
              if (len == 0 && PQgetisnull(res, t, f) != 0) {
                sink.Cell(nullptr, 0);
              } else {
                sink.Cell(PQgetvalue(res, t, f), static_cast<size_t>(len));
              }
            }
            sink.EndRow();
          }
          affected += nt;
          break;
        }
        case PGRES_COMMAND_OK:
          affected = std::strtoll(PQcmdTuples(res), nullptr, 10);
          break;
        default:
          if (!failure) {
            failure = DriverError{Error(MaskSecrets(TrimNewlines(PQresultErrorMessage(res)), {password_})), false};
          }
          break;
      }
      PQclear(res);
    }
    if (failure) {
      failure->broken = PQstatus(c_) == CONNECTION_BAD;
      return std::unexpected(std::move(*failure));
    }
    if (PQstatus(c_) == CONNECTION_BAD) return Failure();
    return affected;
  }

  PGconn* c_;
  std::string password_;
  bool abandoned_ = false;
};

class PgConnector final : public Connector {
 public:
  PgConnector(std::string text, std::string password) : text_(std::move(text)), password_(std::move(password)) {}

  Dialect dialect() const override { return Dialect::Postgres; }

  Result<std::unique_ptr<Conn>> Open(std::string_view schema) override {
    const std::string timeout = std::to_string(kConnectTimeout.count());
    const char* keys[] = {"dbname", "connect_timeout", nullptr};
    const char* values[] = {text_.c_str(), timeout.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (c == nullptr) return Fail("postgres: out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      std::string text = MaskSecrets(TrimNewlines(PQerrorMessage(c)), {password_});
      PQfinish(c);
      return Fail(std::move(text));
    }
    auto conn = std::make_unique<PgConn>(c, password_);
    // The schema is a statement of its own: table names then resolve in it.
    auto set = conn->Exec("SET search_path TO " + QuoteIdent(Dialect::Postgres, schema), {});
    if (!set) return Fail(Error::Wrap("set search_path", set.error().error));
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  std::string text_;
  std::string password_;
};

}  // namespace

Result<std::unique_ptr<Connector>> NewPostgresConnector(std::string_view text) {
  std::string conninfo(text);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    std::string why = err != nullptr ? DropQuoted(TrimNewlines(err)) : "out of memory";
    PQfreemem(err);
    return Fail("postgres: connection text rejected: " + why);
  }
  std::string password;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) password = o->val;
  }
  PQconninfoFree(opts);
  return std::make_unique<PgConnector>(std::move(conninfo), std::move(password));
}

}  // namespace ordanix::models
