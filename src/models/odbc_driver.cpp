// The DM driver over unixODBC. The DM connection text is read and mapped, through
// the template of the ODBC driver named by db.odbc_driver, to an ODBC connection
// string; the schema is made current by the driver's own statement after each
// connect. Statements are prepared and executed with bound text values, under
// the driver's own query time-out set to the statement bound. There is no
// watchdog here: unixODBC's SQLCancel from another thread clears the
// statement's diagnostics without its handle lock, racing the thread that runs
// the statement.
#include <sql.h>
#include <sqlext.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "models/connection_text.h"
#include "models/sql_driver.h"

namespace ordanix::models {
namespace {

// The process's ODBC environment, made on first use and kept: the driver
// manager's one-time set-up, library-wide like its connection pooling.
SQLHENV Environment() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failure is kept as well: each later Open then finds the null handle and reports an error.
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV(SQL_NULL_HENV);
    // The version has to be declared before a connection handle is allocated from the environment;
    // the driver manager refuses the allocation otherwise.
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

struct Diagnostic {
  std::string text;
  bool connectionLost = false;  // SQLSTATE class 08
};

// Joins the handle's diagnostic records, numbered from 1, until there are no more. Call it before
// the handle is freed or used again, since the next ODBC call on a handle discards its records.
Diagnostic Diagnose(SQLSMALLINT type, SQLHANDLE h) {
  Diagnostic d;
  for (SQLSMALLINT i = 1;; ++i) {
    // Five characters of SQLSTATE and a terminator. A message too long for its buffer is cut,
    // which still counts as success, so the loop goes on.
    SQLCHAR state[6] = {};
    SQLCHAR msg[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len))) break;
    std::string_view st(reinterpret_cast<const char*>(state));
    if (st.starts_with("08")) d.connectionLost = true;
    if (!d.text.empty()) d.text += "; ";
    d.text += fmt::format("{}: {}", st, reinterpret_cast<const char*>(msg));
  }
  if (d.text.empty()) d.text = "unknown ODBC error";
  return d;
}

// Frees the statement on each way out of Exec, early error returns included.
struct StmtHandle {
  SQLHSTMT h = SQL_NULL_HSTMT;
  ~StmtHandle() {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

class OdbcConn final : public Conn {
 public:
  // Takes over dbc, which must already be connected: the destructor disconnects and frees it.
  OdbcConn(SQLHDBC dbc, std::string password, std::chrono::milliseconds timeout)
      : dbc_(dbc), password_(std::move(password)), timeout_(timeout) {}
  ~OdbcConn() override {
    // The order is fixed: ODBC refuses to free a connection handle that is still connected.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }
  OdbcConn(const OdbcConn&) = delete;
  OdbcConn& operator=(const OdbcConn&) = delete;

  DriverResult<Rows> Exec(std::string_view query, const Args& args) override {
    StmtHandle st;
    // There is no statement handle to ask when its allocation fails, so the diagnostics come from
    // the connection.
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st.h))) return Failure(SQL_HANDLE_DBC, dbc_);
    return Run(st, query, args);
  }

  DriverResult<void> Ping() override {
    // Going through Exec gives the ping the same time-out, and a lost connection found here marks
    // this one dead.
    auto r = Exec("SELECT 1", {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // Nothing sets dead_ back to false, so a connection once found broken stays unusable.
  bool Usable() const override { return !dead_; }

 private:
  DriverResult<Rows> Run(StmtHandle& st, std::string_view query, const Args& args) {
    // Rounded up to whole seconds, so 1500 ms becomes 2. At least 1, because 0 means no time-out
    // to ODBC.
    const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(timeout_).count());
    SQLSetStmtAttr(st.h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    std::string q(query);
    if (!SQL_SUCCEEDED(SQLPrepare(st.h, reinterpret_cast<SQLCHAR*>(q.data()), static_cast<SQLINTEGER>(q.size())))) {
      return Failure(SQL_HANDLE_STMT, st.h);
    }
    // Sized once, up front: the driver keeps the address of each element until SQLExecute reads
    // it, so the vector must not reallocate. The argument strings are bound in place too and must
    // outlive the execution.
    std::vector<SQLLEN> ind(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const Arg& a = args[i];
      ind[i] = a ? static_cast<SQLLEN>(a->size()) : SQL_NULL_DATA;
      // The column size is at least 1 because drivers may reject 0. An empty string is bound with
      // size 1 and length 0, which keeps it apart from NULL, marked by SQL_NULL_DATA.
      SQLULEN size = a ? std::max<SQLULEN>(a->size(), 1) : 1;
      SQLPOINTER buf = a ? const_cast<char*>(a->data()) : nullptr;
      if (!SQL_SUCCEEDED(SQLBindParameter(st.h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                          SQL_VARCHAR, size, 0, buf, ind[i], &ind[i]))) {
        return Failure(SQL_HANDLE_STMT, st.h);
      }
    }
    SQLRETURN rc = SQLExecute(st.h);
    Rows rows;
    // Tested before the success check, because SQL_SUCCEEDED is false for SQL_NO_DATA and this
    // would come out as an error.
    if (rc == SQL_NO_DATA) return rows;  // a write that matched nothing
    if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st.h);

    SQLSMALLINT ncols = 0;
    SQLNumResultCols(st.h, &ncols);
    // No result columns means the statement returns no rows, so the row count is asked for
    // instead.
    if (ncols == 0) {
      SQLLEN count = 0;
      SQLRowCount(st.h, &count);
      // Drivers report -1 when they can't tell the count; callers get 0 then.
      rows.affected = count < 0 ? 0 : count;
      return rows;
    }
    for (SQLSMALLINT c = 1; c <= ncols; ++c) {
      SQLCHAR name[256] = {};
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN colSize = 0;
      SQLDescribeCol(st.h, c, name, sizeof name, &len, &type, &colSize, &digits, &nullable);
      rows.columns.emplace_back(reinterpret_cast<const char*>(name));
    }
    for (;;) {
      rc = SQLFetch(st.h);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st.h);
      auto& row = rows.cells.emplace_back();
      // Columns are read in rising order, which SQLGetData requires of many drivers. A cell that
      // fails drops the rows read so far.
      for (SQLSMALLINT c = 1; c <= ncols; ++c) {
        auto cell = Cell(st.h, c);
        if (!cell) return std::unexpected(cell.error());
        row.push_back(std::move(*cell));
      }
    }
    rows.affected = static_cast<int64_t>(rows.cells.size());
    return rows;
  }

  // One column of the current row as text, read in pieces when it is long.
  DriverResult<std::optional<std::string>> Cell(SQLHSTMT st, SQLSMALLINT c) {
    std::string value;
    char buf[512];
    // A value of 1200 bytes comes in three calls of 511, 511 and 178 bytes. Where the length is
    // known, ind gives what was left before the call: 1200, 689, 178. A cut piece returns
    // SQL_SUCCESS_WITH_INFO, so only SQL_SUCCESS or SQL_NO_DATA ends the loop.
    for (;;) {
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st);
      // Has to come before the length is worked out: SQL_NULL_DATA is negative and would turn into
      // a huge size_t.
      if (ind == SQL_NULL_DATA) return std::optional<std::string>();
      // A full buffer holds sizeof buf - 1 characters and its terminator.
      size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)) ? sizeof buf - 1
                                                                                      : static_cast<size_t>(ind);
      value.append(buf, got);
      if (rc == SQL_SUCCESS) break;
    }
    return std::optional<std::string>(std::move(value));
  }

  std::unexpected<DriverError> Failure(SQLSMALLINT type, SQLHANDLE h) {
    // Read first, since the SQLGetConnectAttr call below would clear the records when h is the
    // connection itself.
    Diagnostic d = Diagnose(type, h);
    SQLUINTEGER gone = SQL_CD_FALSE;
    SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &gone, 0, nullptr);
    // Either sign is enough: an SQLSTATE of class 08 or the driver's own dead flag. If the driver
    // doesn't support the attribute, gone stays false and the SQLSTATE decides.
    bool broken = d.connectionLost || gone == SQL_CD_TRUE;
    if (broken) dead_ = true;
    return std::unexpected(DriverError{Error(MaskSecrets(std::move(d.text), {password_})), broken});
  }

  SQLHDBC dbc_;
  std::string password_;
  const std::chrono::milliseconds timeout_;
  bool dead_ = false;
};

class OdbcConnector final : public Connector {
 public:
  OdbcConnector(DMTarget target, OdbcProfile profile) : target_(std::move(target)), profile_(std::move(profile)) {}

  Dialect dialect() const override { return Dialect::DM; }

  Result<std::unique_ptr<Conn>> Open(std::string_view schema) override {
    SQLHENV env = Environment();
    if (env == SQL_NULL_HENV) return Fail("odbc: cannot make the environment");
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return Fail("odbc: cannot make a connection handle");
    // The login time-out has an effect only when set before connecting.
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kConnectTimeout.count()), 0);
    const auto bound = StatementTimeout();
    const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(bound).count());
    SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    // A copy, because SQLDriverConnect takes a non-const pointer and the profile's string serves
    // each later Open.
    std::string cs = profile_.connectionString;
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                    nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      // The message is built before the handle that holds the diagnostics is freed. The password
      // is masked both as it stands and in its braced form, as either may turn up in the text.
      std::string text = MaskSecrets(fmt::format("dm: connect to {}:{}: {}", target_.host, target_.port,
                                                 Diagnose(SQL_HANDLE_DBC, dbc).text),
                                     {target_.password, OdbcBraced(target_.password)});
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return Fail(std::move(text));
    }
    // From here conn owns dbc, so a failure below disconnects and frees it without further code.
    auto conn = std::make_unique<OdbcConn>(dbc, target_.password, bound);
    // db.schema, which the DM text carries too.
    if (schema.empty()) schema = target_.schema;
    if (!schema.empty()) {
      auto set = conn->Exec(profile_.SchemaStatement(schema), {});
      // A connection whose schema could not be set is not handed out, as its unqualified table
      // names could resolve elsewhere.
      if (!set) return Fail(Error::Wrap("set schema", set.error().error));
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  DMTarget target_;
  OdbcProfile profile_;
};

}  // namespace

Result<std::unique_ptr<Connector>> NewDMConnector(std::string_view text, std::string_view odbcDriver) {
  auto t = ParseDMText(text);
  if (!t) return Fail(t.error());
  // The profile is made while *t is still whole; the target is moved into the connector only on
  // the next line.
  OdbcProfile profile = MakeOdbcProfile(*t, odbcDriver);
  return std::unique_ptr<Connector>(std::make_unique<OdbcConnector>(std::move(*t), std::move(profile)));
}

}  // namespace ordanix::models
