// The PostgreSQL driver over libpq. The connection text is a libpq conninfo and is
// handed over as it is; the connect bound rides beside it as its own keyword.
// Statements go out as one-shot parameterised queries (PQsendQueryParams: one round
// trip) and their results are awaited with poll(2) under the statement bound. At
// the bound the cancel request goes to a helper (PQcancel blocks until the
// postmaster answers) and the connection is abandoned, so the caller gets its
// time-out at the bound.
#include <poll.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <libpq-fe.h>

#include "models/cancel.h"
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
  PgConn(PGconn* c, std::string password, std::chrono::milliseconds timeout)
      : c_(c), password_(std::move(password)), timeout_(timeout) {}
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
    return Collect(Clock::now() + timeout_, sink);
  }

  // The statements go out in pipeline mode, each with its own sync point (so
  // one that fails leaves the others, as one-shot queries would), and their
  // answers are read as they come: one round trip for the lot. A statement text
  // seen before on this connection runs from its prepared form, so the server
  // neither parses nor plans it again.
  DriverResult<StatementErrors> QueryBatch(std::span<const Statement> statements) override {
    StatementErrors errors;
    errors.reserve(statements.size());
    for (size_t from = 0; from < statements.size(); from += kPipelineChunk) {
      const auto chunk = statements.subspan(from, std::min(kPipelineChunk, statements.size() - from));
      if (auto ok = Pipeline(chunk, errors); !ok) {
        // Answers may still be pending on it: it is never used again.
        abandoned_ = true;
        return std::unexpected(ok.error());
      }
    }
    return errors;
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
    void Row(std::span<const CellRef> cells) override {
      auto& row = rows_.cells.emplace_back();
      row.reserve(width_);
      for (const CellRef& c : cells) {
        if (c.data) {
          row.emplace_back(std::in_place, c.data, c.size);
        } else {
          row.emplace_back();
        }
      }
    }
    void Reset() override { rows_.cells.clear(); }

   private:
    Rows& rows_;
    size_t width_ = 0;
  };

  // Hands the cancel request to a helper and marks the connection abandoned: its
  // protocol state is unknown, so the pool closes it.
  std::unexpected<DriverError> TimedOut() {
    if (PGcancel* cancel = PQgetCancel(c_)) {
      // The PGcancel holds its own copy of what it needs: the connection may be
      // closed while the request is still under way.
      const bool started = StartCancel([cancel] {
        char buf[256];
        (void)PQcancel(cancel, buf, sizeof buf);  // best effort: the connection is dropped either way
        PQfreeCancel(cancel);
      });
      if (!started) PQfreeCancel(cancel);
    }
    abandoned_ = true;
    return std::unexpected(DriverError{Error(std::string(kStatementTimedOut), ErrorKind::kTimeout), false});
  }

  DriverResult<int64_t> Collect(Clock::time_point deadline, RowSink& sink) {
    int64_t affected = 0;
    bool begun = false;
    std::optional<DriverError> failure;
    for (;;) {
      while (PQisBusy(c_) != 0) {
        if (!WaitReadable(deadline)) return TimedOut();
        if (PQconsumeInput(c_) == 0) return Failure();
      }
      PGresult* res = PQgetResult(c_);
      if (res == nullptr) break;
      switch (PQresultStatus(res)) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK: {
          affected += FeedRows(res, sink, begun);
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

  // Statements sent before the first answer is read. What they send stays well
  // within the socket buffers, so the server is never left unable to send its
  // answers while we are still writing (the connection is in blocking mode).
  static constexpr size_t kPipelineChunk = 32;
  // Statement texts kept prepared per connection; others go as one-shot queries.
  static constexpr size_t kMaxPrepared = 64;

  DriverResult<void> Pipeline(std::span<const Statement> chunk, StatementErrors& errors) {
    if (PQenterPipelineMode(c_) == 0) return Failure();
    std::vector<bool> preparing(chunk.size(), false);
    std::vector<const char*> values;
    for (size_t i = 0; i < chunk.size(); ++i) {
      const Statement& st = chunk[i];
      values.clear();
      for (const auto& a : *st.args) values.push_back(a ? a->c_str() : nullptr);
      const int n = static_cast<int>(values.size());
      std::string q(st.query);
      auto it = prepared_.find(q);
      bool sent;
      if (it != prepared_.end()) {
        sent = PQsendQueryPrepared(c_, it->second.c_str(), n, values.data(), nullptr, nullptr, 0) != 0;
      } else if (prepared_.size() < kMaxPrepared) {
        std::string name = "ordanix_" + std::to_string(++preparedNames_);
        sent = PQsendPrepare(c_, name.c_str(), q.c_str(), n, nullptr) != 0 &&
               PQsendQueryPrepared(c_, name.c_str(), n, values.data(), nullptr, nullptr, 0) != 0;
        preparing[i] = true;
        prepared_.emplace(std::move(q), std::move(name));
      } else {
        sent = PQsendQueryParams(c_, q.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0) != 0;
      }
      if (!sent || PQpipelineSync(c_) == 0) return Failure();
    }
    const auto deadline = Clock::now() + timeout_;
    for (size_t i = 0; i < chunk.size(); ++i) {
      std::optional<DriverError> failure;
      if (preparing[i]) {
        if (auto r = CollectCommand(deadline, discard_, failure); !r) return std::unexpected(r.error());
        if (failure) ForgetPrepared(chunk[i].query);  // the query after it was skipped: prepare again next time
      }
      std::optional<DriverError> queryFailure;
      if (auto r = CollectCommand(deadline, *chunk[i].sink, queryFailure); !r) return std::unexpected(r.error());
      if (!failure) failure = std::move(queryFailure);
      if (auto r = AwaitSync(deadline); !r) return std::unexpected(r.error());
      if (failure) {
        if (failure->broken) return std::unexpected(std::move(*failure));
        errors.emplace_back(std::move(failure->error));
      } else {
        errors.emplace_back();
      }
    }
    if (PQexitPipelineMode(c_) == 0) return Failure();
    return {};
  }

  void ForgetPrepared(std::string_view query) {
    // The name stays taken on the server only if the prepare succeeded, which it did not.
    if (auto it = prepared_.find(std::string(query)); it != prepared_.end()) prepared_.erase(it);
  }

  // The next result, waiting for it within the deadline; null between commands.
  DriverResult<PGresult*> NextResult(Clock::time_point deadline) {
    while (PQisBusy(c_) != 0) {
      if (!WaitReadable(deadline)) return TimedOut();
      if (PQconsumeInput(c_) == 0) return Failure();
    }
    return PQgetResult(c_);
  }

  // The results of one command of a pipeline (up to the null that ends them):
  // rows to `sink`; the command's own error in `failure`.
  // Hands the rows of `res` to `sink` (Begin once per statement); returns their count.
  int FeedRows(PGresult* res, RowSink& sink, bool& begun) {
    const int nf = PQnfields(res);
    const int nt = PQntuples(res);
    if (!begun) sink.Begin(static_cast<size_t>(nf), static_cast<size_t>(nt));
    begun = true;
    cells_.resize(static_cast<size_t>(nf));
    for (int t = 0; t < nt; ++t) {
      for (int f = 0; f < nf; ++f) {
        // Only an empty value can be NULL: ask libpq just then.
        const int len = PQgetlength(res, t, f);
        cells_[static_cast<size_t>(f)] =
            (len == 0 && PQgetisnull(res, t, f) != 0) ? CellRef{} : CellRef{PQgetvalue(res, t, f), static_cast<size_t>(len)};
      }
      sink.Row(cells_);
    }
    return nt;
  }

  DriverResult<void> CollectCommand(Clock::time_point deadline, RowSink& sink, std::optional<DriverError>& failure) {
    bool begun = false;
    for (;;) {
      auto next = NextResult(deadline);
      if (!next) return std::unexpected(next.error());
      PGresult* res = *next;
      if (res == nullptr) return {};
      switch (PQresultStatus(res)) {
        case PGRES_TUPLES_OK: {
          (void)FeedRows(res, sink, begun);
          break;
        }
        case PGRES_COMMAND_OK:
          break;
        case PGRES_PIPELINE_ABORTED:
          if (!failure) failure = DriverError{Error("postgres: statement skipped after an error"), false};
          break;
        case PGRES_PIPELINE_SYNC:
          // Never before the command's end; keep the count of syncs right.
          PQclear(res);
          return std::unexpected(DriverError{Error("postgres: pipeline out of step"), true});
        default:
          if (!failure) {
            failure = DriverError{Error(MaskSecrets(TrimNewlines(PQresultErrorMessage(res)), {password_})), false};
          }
          break;
      }
      PQclear(res);
    }
  }

  // The sync point after a statement.
  DriverResult<void> AwaitSync(Clock::time_point deadline) {
    for (int nulls = 0; nulls < 2;) {
      auto next = NextResult(deadline);
      if (!next) return std::unexpected(next.error());
      PGresult* res = *next;
      if (res == nullptr) {
        ++nulls;
        continue;
      }
      const bool sync = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
      PQclear(res);
      if (sync) return {};
    }
    if (PQstatus(c_) == CONNECTION_BAD) return Failure();
    return std::unexpected(DriverError{Error("postgres: pipeline out of step"), true});
  }

  // Rows of a prepare (there are none).
  class Discard final : public RowSink {
   public:
    void Row(std::span<const CellRef>) override {}
    void Reset() override {}
  };

  PGconn* c_;
  std::string password_;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> name on this connection
  uint64_t preparedNames_ = 0;  // names handed out, never reused
  Discard discard_;
  const std::chrono::milliseconds timeout_;
  std::vector<CellRef> cells_;  // one row's cells, reused across rows and statements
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
    auto conn = std::make_unique<PgConn>(c, password_, StatementTimeout());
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
