// Builds and reads the connection texts of the three drivers.
#include "models/connection_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "models/sql_driver.h"

namespace ordanix::models {
namespace {

// Characters that separate the parts of a MySQL or DM text: a name holding one
// could move the host, the port or the parameters.
bool CarriesSeparator(std::string_view name) {
  // The character is taken as unsigned because iscntrl and isspace are undefined for negative
  // values, which bytes above 127 would be where char is signed.
  return std::any_of(name.begin(), name.end(), [](unsigned char ch) {
    return std::iscntrl(ch) || std::isspace(ch) || std::string_view("@/?:;()&=#%\\").find(ch) != std::string_view::npos;
  });
}

// Guards the names but not the password: the parsers below split around a password holding
// separators, and that works only while the user, schema and database names hold none.
Status RefuseSeparators(std::string_view what, std::string_view name, std::string_view driver) {
  if (!CarriesSeparator(name)) return {};
  return Fail(fmt::format("models: {} \"{}\" holds a character the {} connection text cannot carry", what, name,
                          driver));
}

Result<int> ParsePort(std::string_view s) {
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // from_chars stops at the first character that is not a digit, so the end check rejects "3306x".
  // "70000" fits an int but fails the range check, and a number too large for int sets ec. Port 0
  // is accepted.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || port < 0 || port > 65535) {
    return Fail("bad port");
  }
  return port;
}

struct HostPort {
  std::string host;
  int port = 0;
};

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:3306" gives host "::1" and port
// 3306, and so does "::1:3306" without brackets.
Result<HostPort> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port");
  auto port = ParsePort(addr.substr(colon + 1));
  if (!port) return Fail(port.error());
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), *port};
}

}  // namespace

// Puts a backslash before each quote and backslash, as libpq expects inside a quoted value: it's
// becomes it\'s. The surrounding quotes are left to the caller.
std::string EscapeConninfo(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// Leaves a simple word such as db1 bare and quotes the rest: my db becomes 'my db', and an empty
// value becomes '' so that it still counts as a value.
std::string ConninfoValue(std::string_view value) {
  bool ordinary = !value.empty() && std::none_of(value.begin(), value.end(), [](unsigned char ch) {
    return std::isspace(ch) || ch == '\'' || ch == '\\';
  });
  if (ordinary) return std::string(value);
  return "'" + EscapeConninfo(value) + "'";
}

// Any driver other than "dm" and "mysql" gets a libpq text. That form can quote every value, so it
// refuses no names; the other two have no quoting and fail on a name with a separator. dbName is
// not used for DM, which takes cfg.Schema instead.
Result<std::string> BuildConnectionText(const config::DBConfig& cfg, std::string_view dbName) {
  if (cfg.Driver == "dm") {
    if (auto s = RefuseSeparators("user", cfg.User, "DM"); !s) return Fail(s.error());
    if (auto s = RefuseSeparators("schema", cfg.Schema, "DM"); !s) return Fail(s.error());
    return fmt::format("dm://{}:{}@{}:{}?schema={}", cfg.User, cfg.Password, cfg.Host, cfg.Port, cfg.Schema);
  }
  if (cfg.Driver == "mysql") {
    if (auto s = RefuseSeparators("user", cfg.User, "MySQL"); !s) return Fail(s.error());
    if (auto s = RefuseSeparators("database name", dbName, "MySQL"); !s) return Fail(s.error());
    return fmt::format("{}:{}@tcp({}:{})/{}?tls={}", cfg.User, cfg.Password, cfg.Host, cfg.Port, dbName,
                       cfg.SSL ? "skip-verify" : "false");
  }
  // An empty or blank host unquoted would make libpq take the next parameter as the host.
  return fmt::format("host={} port={} user={} password='{}' dbname={} sslmode={}", ConninfoValue(cfg.Host), cfg.Port,
                     ConninfoValue(cfg.User), EscapeConninfo(cfg.Password), ConninfoValue(dbName),
                     cfg.SSL ? "require" : "disable");
}

// Reads the form BuildConnectionText writes. In app:p@ss@tcp(db:3306)/shop?tls=false the last '/'
// cuts off shop?tls=false, and the last '@' before it leaves app:p@ss as user and password.
Result<MySQLTarget> ParseMySQLText(std::string_view text) {
  // The password may hold '/', '@' and ':', the database and the parameters may
  // not: split at the last '/', then at the last '@' before it.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail("mysql: connection text rejected: missing the '/' before the database");
  std::string_view head = text.substr(0, slash);
  std::string_view tail = text.substr(slash + 1);
  auto at = head.rfind('@');
  if (at == std::string_view::npos) return Fail("mysql: connection text rejected: missing '@'");
  std::string_view userinfo = head.substr(0, at);
  std::string_view net = head.substr(at + 1);
  if (!net.starts_with("tcp(") || !net.ends_with(")")) {
    return Fail("mysql: connection text rejected: the address must be tcp(host:port)");
  }
  // Drops "tcp(" and ")": for tcp(db:3306), 12 characters long, it takes 7 from position 4, which
  // is db:3306. The checks above guarantee at least 5 characters, so the length cannot wrap below
  // zero.
  auto hp = SplitHostPort(net.substr(4, net.size() - 5));
  if (!hp) return Fail("mysql: connection text rejected: " + hp.error().Text());

  MySQLTarget t;
  // The first colon ends the user name, so later ones belong to the password. Without a colon,
  // substr up to npos takes the whole text as the user.
  auto colon = userinfo.find(':');
  t.user = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) t.password = std::string(userinfo.substr(colon + 1));
  t.host = hp->host;
  t.port = hp->port;
  auto q = tail.find('?');
  t.database = std::string(tail.substr(0, q));
  t.tls = "false";
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    // Takes one key=value pair per pass. A repeated tls keeps the last value, and a bare "tls"
    // without '=' has an empty value, which is refused below.
    while (!params.empty()) {
      auto amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      auto eq = kv.find('=');
      std::string_view key = kv.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
      if (key != "tls") return Fail(fmt::format("mysql: connection text rejected: unknown parameter \"{}\"", key));
      if (value != "false" && value != "true" && value != "skip-verify" && value != "preferred") {
        return Fail(fmt::format("mysql: connection text rejected: invalid tls value \"{}\"", value));
      }
      t.tls = std::string(value);
    }
  }
  return t;
}

// Reads the DM text that BuildConnectionText writes. It always ends in ?schema=..., and the schema
// name may hold no '?' or '@', so the last '?' really is the start of the parameters even when the
// password has one.
Result<DMTarget> ParseDMText(std::string_view text) {
  constexpr std::string_view kScheme = "dm://";
  if (!text.starts_with(kScheme)) return Fail("dm: connection text rejected: it must start with dm://");
  std::string_view rest = text.substr(kScheme.size());
  // The password may hold '@' and '?': the parameters start at the last '?',
  // the address at the last '@' before them.
  auto q = rest.rfind('?');
  std::string_view params = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  std::string_view authority = rest.substr(0, q);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return Fail("dm: connection text rejected: missing '@'");
  auto hp = SplitHostPort(authority.substr(at + 1));
  if (!hp) return Fail("dm: connection text rejected: " + hp.error().Text());

  DMTarget t;
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  t.user = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) t.password = std::string(userinfo.substr(colon + 1));
  t.host = hp->host;
  t.port = hp->port;
  while (!params.empty()) {
    auto amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    auto eq = kv.find('=');
    // Other parameters are skipped without an error, unlike in ParseMySQLText. A later schema
    // replaces an earlier one.
    if (kv.substr(0, eq) == "schema" && eq != std::string_view::npos) t.schema = std::string(kv.substr(eq + 1));
  }
  return t;
}

// Inside ODBC braces a closing brace ends the value unless it is doubled: a}b becomes {a}}b}. An
// opening brace needs no such care.
std::string OdbcBraced(std::string_view value) {
  std::string out = "{";
  for (char ch : value) {
    out += ch;
    if (ch == '}') out += '}';
  }
  out += '}';
  return out;
}

// Chooses the dialect by the driver's name, ignoring case: "PostgreSQL Unicode" contains
// "postgres" and takes the second form, and any name without it is treated as DM's. Neither text
// carries target.schema; SchemaStatement makes the statement that sets it.
OdbcProfile MakeOdbcProfile(const DMTarget& target, std::string_view odbcDriver) {
  std::string lower(odbcDriver);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const bool postgres = lower.find("postgres") != std::string::npos;
  if (!postgres) {
    // DM's driver: every value in braces, the port named TCP_PORT.
    return OdbcProfile{fmt::format("DRIVER={};SERVER={};TCP_PORT={};UID={};PWD={};", OdbcBraced(odbcDriver),
                                   OdbcBraced(target.host), OdbcBraced(std::to_string(target.port)),
                                   OdbcBraced(target.user), OdbcBraced(target.password)),
                       false};
  }
  // The PostgreSQL driver (which proves this path) takes braces only around
  // values that need them: it reads "{5432}" as a port literally.
  auto value = [](std::string_view v) {
    // db1 stays as it is, "a b" becomes {a b}, and an empty value becomes {} so that the key is
    // still followed by a value.
    bool plain = !v.empty() && v.find_first_of(";{}= \t") == std::string_view::npos;
    return plain ? std::string(v) : OdbcBraced(v);
  };
  return OdbcProfile{fmt::format("DRIVER={};SERVER={};PORT={};UID={};PWD={};", OdbcBraced(odbcDriver),
                                 value(target.host), target.port, value(target.user), value(target.password)),
                     true};
}

// Depends on the postgres flag set by MakeOdbcProfile, so the statement and the identifier quoting
// match the driver the text was built for.
std::string OdbcProfile::SchemaStatement(std::string_view schema) const {
  return postgres ? "SET search_path TO " + QuoteIdent(Dialect::Postgres, schema)
                  : "SET SCHEMA " + QuoteIdent(Dialect::DM, schema);
}

}  // namespace ordanix::models
