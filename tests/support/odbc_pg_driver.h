// Registers Debian's PostgreSQL ODBC driver (psqlodbcw.so) for this test process
// through an odbcinst.ini in a temporary directory (ODBCSYSINI, ODBCINSTINI), so
// nothing under /etc is touched. Make it before the first ODBC call.
//
//   ORDANIX_SKIP_IF_MISSING(OdbcPgDriver::Missing());
//   OdbcPgDriver odbc;   // odbc.name() is the driver name to connect with
#pragma once

#include <optional>
#include <string>

#include "support/server_process.h"

namespace ordanix::testsupport {

class OdbcPgDriver {
 public:
  static std::optional<std::string> Missing();
  static std::optional<std::string> Library();

  explicit OdbcPgDriver(std::string name = "PostgreSQL Unicode Test");
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  TempDir dir_{"ordanix-odbc"};
};

}  // namespace ordanix::testsupport
