// Connection texts: built from the db.* settings for each driver, and read back
// by the MySQL and DM drivers into what their client libraries take.
//
//   postgres  host=%s port=%d user=%s password='%s' dbname=%s sslmode=%s
//   mysql     %s:%s@tcp(%s:%d)/%s?tls=%s
//   dm        dm://%s:%s@%s:%d?schema=%s
//
// Tenant names and the user go into these texts, so a name that could change
// where the text points is quoted (PostgreSQL) or refused (MySQL, DM).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace ordanix::models {

// The text for db.driver `cfg.Driver` and database `dbName` (unused by "dm").
// Compares the driver name exactly: anything but "dm" and "mysql" gets the
// PostgreSQL text.
Result<std::string> BuildConnectionText(const config::DBConfig& cfg, std::string_view dbName);

// PostgreSQL conninfo quoting: single quotes and backslashes get a backslash in front.
std::string EscapeConninfo(std::string_view value);
// A conninfo value as it must appear: as it is when it is an ordinary word, else
// inside single quotes with EscapeConninfo (blanks, quotes, backslashes, empty).
std::string ConninfoValue(std::string_view value);

struct MySQLTarget {
  std::string user;
  std::string password;
  std::string host;
  int port = 3306;
  std::string database;
  std::string tls;  // "false", "true", "skip-verify" or "preferred"
};
// Reads "user:password@tcp(host:port)/database?tls=v". The password may hold any
// character; the database and user may not hold the separators.
Result<MySQLTarget> ParseMySQLText(std::string_view text);

struct DMTarget {
  std::string user;
  std::string password;
  std::string host;
  int port = 0;
  std::string schema;
};
// Reads "dm://user:password@host:port?schema=name".
Result<DMTarget> ParseDMText(std::string_view text);

// {value} with every } doubled: an ODBC connection-string value taken literally.
std::string OdbcBraced(std::string_view value);

// The ODBC connection string for `target` through the driver named `odbcDriver`,
// from that driver's template (DM's by default; the PostgreSQL ODBC driver's when
// the name says PostgreSQL), and how that driver's database makes a schema current.
struct OdbcProfile {
  std::string connectionString;
  bool postgres = false;
  std::string SchemaStatement(std::string_view schema) const;
};
OdbcProfile MakeOdbcProfile(const DMTarget& target, std::string_view odbcDriver);

}  // namespace ordanix::models
