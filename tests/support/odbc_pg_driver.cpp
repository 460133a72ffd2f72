// The PostgreSQL ODBC driver registered in a private odbcinst.ini.
#include "support/odbc_pg_driver.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ordanix::testsupport {

std::optional<std::string> OdbcPgDriver::Library() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so", "/usr/lib/aarch64-linux-gnu/odbc/psqlodbcw.so",
                        "/usr/lib/odbc/psqlodbcw.so"}) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return std::string(p);
  }
  return std::nullopt;
}

std::optional<std::string> OdbcPgDriver::Missing() {
  if (!Library()) return "psqlodbcw.so not found (package odbc-postgresql)";
  return std::nullopt;
}

OdbcPgDriver::OdbcPgDriver(std::string name) : name_(std::move(name)) {
  auto lib = Library();
  std::ofstream ini(dir_.path() + "/odbcinst.ini");
  ini << "[" << name_ << "]\nDescription=PostgreSQL ODBC driver for tests\nDriver=" << lib.value_or("") << "\n";
  ini.close();
  std::ofstream(dir_.path() + "/odbc.ini").close();
  ::setenv("ODBCSYSINI", dir_.path().c_str(), 1);
  ::setenv("ODBCINSTINI", "odbcinst.ini", 1);
  ::setenv("ODBCINI", (dir_.path() + "/odbc.ini").c_str(), 1);
}

}  // namespace ordanix::testsupport
