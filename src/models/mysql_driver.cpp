// The MySQL driver over MariaDB Connector/C. The connection text is read into the
// connector's options; "skip-verify" encrypts without checking the server's
// certificate. Connections are made with CLIENT_FOUND_ROWS so that an UPDATE
// reports the rows it matched, as the other drivers do. Statements run as
// server-side prepared statements with bound values. The connector's read
// time-out is per read, so a watchdog stops a statement at its bound
// (mariadb_cancel shuts the socket down under the blocked call); the connection
// is then dropped.
#include <mysql.h>
#include <errmsg.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "models/cancel.h"
#include "models/connection_text.h"
#include "models/sql_driver.h"

namespace ordanix::models {
namespace {

// The client library's one-time set-up, process-wide by the library's design.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors after which the connection is gone.
bool IsBroken(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case 1053:  // server shutdown in progress
    case 1927:  // connection was killed
    case 4031:  // disconnected by the server for inactivity
      return true;
    default:
      return false;
  }
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

class MySQLConn final : public Conn {
 public:
  MySQLConn(MYSQL* m, std::string password, std::chrono::milliseconds timeout, std::shared_ptr<Watchdog> dog)
      : m_(m), password_(std::move(password)), timeout_(timeout), dog_(std::move(dog)) {}
  ~MySQLConn() override { mysql_close(m_); }
  MySQLConn(const MySQLConn&) = delete;
  MySQLConn& operator=(const MySQLConn&) = delete;

  DriverResult<Rows> Exec(std::string_view query, const Args& args) override {
    auto watch = dog_->Arm(std::chrono::steady_clock::now() + timeout_, [m = m_] {
      (void)mariadb_cancel(m);  // fails only on a connection already closed
    });
    auto rows = Run(query, args);
    if (watch.Disarm()) {
      // Stopped at the bound: whatever the connector reported, the connection is
      // gone and the statement must not be run again.
      dead_ = true;
      return std::unexpected(DriverError{Error(std::string(kStatementTimedOut), ErrorKind::kTimeout), false});
    }
    return rows;
  }

  DriverResult<void> Ping() override {
    if (mysql_ping(m_) != 0) return ConnFailure();
    return {};
  }

  bool Usable() const override { return !dead_; }

 private:
  DriverResult<Rows> Run(std::string_view query, const Args& args) {
    std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(m_));
    if (!st) return ConnFailure();
    if (mysql_stmt_prepare(st.get(), query.data(), query.size()) != 0) return StmtFailure(st.get());

    std::vector<MYSQL_BIND> params(args.size());
    std::vector<unsigned long> lengths(args.size());
    std::vector<my_bool> nulls(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      auto& b = params[i];
      b.buffer_type = MYSQL_TYPE_STRING;
      nulls[i] = args[i] ? 0 : 1;
      b.is_null = &nulls[i];
      if (args[i]) {
        b.buffer = const_cast<char*>(args[i]->data());
        lengths[i] = args[i]->size();
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
      }
    }
    if (!params.empty() && mysql_stmt_bind_param(st.get(), params.data()) != 0) return StmtFailure(st.get());
    if (mysql_stmt_execute(st.get()) != 0) return StmtFailure(st.get());

    Rows rows;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st.get());
    if (meta == nullptr) {
      if (mysql_stmt_errno(st.get()) != 0) return StmtFailure(st.get());
      rows.affected = static_cast<int64_t>(mysql_stmt_affected_rows(st.get()));
      return rows;
    }
    auto r = Fetch(st.get(), meta, rows);
    mysql_free_result(meta);
    if (!r) return std::unexpected(r.error());
    return rows;
  }

  DriverResult<void> Fetch(MYSQL_STMT* st, MYSQL_RES* meta, Rows& rows) {
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    constexpr unsigned long kCell = 256;
    std::vector<MYSQL_BIND> out(n);
    std::vector<std::string> bufs(n, std::string(kCell, '\0'));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    std::vector<my_bool> errors(n);
    for (unsigned i = 0; i < n; ++i) {
      rows.columns.emplace_back(fields[i].name, fields[i].name_length);
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = bufs[i].data();
      out[i].buffer_length = kCell;
      out[i].length = &lengths[i];
      out[i].is_null = &nulls[i];
      out[i].error = &errors[i];
    }
    if (mysql_stmt_bind_result(st, out.data()) != 0) return StmtFailure(st);
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return StmtFailure(st);
      auto& row = rows.cells.emplace_back();
      row.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          row.emplace_back();
          continue;
        }
        if (lengths[i] <= kCell) {
          row.emplace_back(std::in_place, bufs[i].data(), lengths[i]);
          continue;
        }
        // Longer than the buffer: fetch this cell again at its full length.
        std::string big(lengths[i], '\0');
        MYSQL_BIND b{};
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = big.data();
        b.buffer_length = big.size();
        b.length = &len;
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return StmtFailure(st);
        big.resize(std::min<unsigned long>(len, big.size()));
        row.emplace_back(std::move(big));
      }
    }
    rows.affected = static_cast<int64_t>(rows.cells.size());
    return {};
  }

  std::unexpected<DriverError> Failure(unsigned code, const char* text) {
    bool broken = IsBroken(code);
    if (broken) dead_ = true;
    return std::unexpected(
        DriverError{Error(MaskSecrets(fmt::format("Error {}: {}", code, text), {password_})), broken});
  }
  std::unexpected<DriverError> StmtFailure(MYSQL_STMT* st) { return Failure(mysql_stmt_errno(st), mysql_stmt_error(st)); }
  std::unexpected<DriverError> ConnFailure() { return Failure(mysql_errno(m_), mysql_error(m_)); }

  MYSQL* m_;
  std::string password_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<Watchdog> dog_;
  bool dead_ = false;
};

class MySQLConnector final : public Connector {
 public:
  MySQLConnector(MySQLTarget t, std::shared_ptr<Watchdog> dog) : t_(std::move(t)), dog_(std::move(dog)) {}

  Dialect dialect() const override { return Dialect::MySQL; }

  Result<std::unique_ptr<Conn>> Open(std::string_view /*schema: the database serves*/) override {
    LibraryInit();
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return Fail("mysql: out of memory");
    unsigned connectTimeout = static_cast<unsigned>(kConnectTimeout.count());
    // A backstop per read; the watchdog bounds the whole statement.
    const auto bound = StatementTimeout();
    unsigned ioTimeout = static_cast<unsigned>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(bound).count()));
    unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean the local socket
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    my_bool enforce = t_.tls == "true" || t_.tls == "skip-verify";
    my_bool verify = t_.tls == "true";
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (t_.tls == "preferred") mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);

    const char* db = t_.database.empty() ? nullptr : t_.database.c_str();
    if (mysql_real_connect(m, t_.host.c_str(), t_.user.c_str(), t_.password.c_str(), db,
                           static_cast<unsigned>(t_.port), nullptr, CLIENT_FOUND_ROWS) == nullptr) {
      std::string text = MaskSecrets(fmt::format("mysql: connect to {}:{}: Error {}: {}", t_.host, t_.port,
                                                 mysql_errno(m), mysql_error(m)),
                                     {t_.password});
      mysql_close(m);
      return Fail(std::move(text));
    }
    return std::unique_ptr<Conn>(std::make_unique<MySQLConn>(m, t_.password, bound, dog_));
  }

 private:
  MySQLTarget t_;
  std::shared_ptr<Watchdog> dog_;  // shared with its connections
};

}  // namespace

Result<std::unique_ptr<Connector>> NewMySQLConnector(std::string_view text, std::shared_ptr<Watchdog> watchdog) {
  auto t = ParseMySQLText(text);
  if (!t) return Fail(t.error());
  return std::unique_ptr<Connector>(std::make_unique<MySQLConnector>(std::move(*t), watchdog ? std::move(watchdog) : std::make_shared<Watchdog>()));
}

}  // namespace ordanix::models
