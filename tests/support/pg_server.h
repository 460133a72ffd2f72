// A real PostgreSQL server for tests: initdb and pg_ctl run as the unprivileged
// user "nobody" in a temporary directory, listening on 127.0.0.1 at a free port,
// password logins over TCP, stopped and removed when the object goes.
//
//   ORDANIX_SKIP_IF_MISSING(PgServer::Missing());
//   auto pg = PgServer::Start();
//   ASSERT_TRUE(pg) << pg.error();
//   (*pg)->Psql("CREATE DATABASE t");
//   ... host() / port() / user() / password() ...
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace ordanix::testsupport {

struct PgOptions {
  std::string user = "postgres";            // the superuser made by initdb
  std::string password = "pg-test-secret";  // its password (scram-sha-256 over TCP)
  bool tls = false;                         // ssl=on with a self-signed certificate
  std::vector<std::string> settings;        // extra "name=value" server settings
};

class PgServer {
 public:
  // Why no server can be started here (no PostgreSQL binaries, no runuser), or none.
  static std::optional<std::string> Missing();
  // initdb, then start. The error carries the server's output.
  static std::expected<std::unique_ptr<PgServer>, std::string> Start(PgOptions options = {});

  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  const std::string& binDir() const { return bin_; }
  // A libpq conninfo for `db` as the superuser.
  std::string ConnInfo(const std::string& db = "postgres") const;

  // psql as the superuser on `db`; stops at the first error.
  CommandResult Psql(const std::string& sql, const std::string& db = "postgres") const;
  CommandResult PsqlFile(const std::string& file, const std::string& db = "postgres") const;

  // Fast shutdown, and start again on the same port and data.
  bool Stop();
  bool Restart();
  bool running() const { return running_; }
  // The postmaster's process id (from postmaster.pid), or -1 when not running.
  int PostmasterPid() const;

  // Environment entries (PGPASSWORD and the like) for client programs such as pgbench.
  std::vector<std::string> ClientEnv() const;

 private:
  PgServer(PgOptions options, std::string bin);
  std::expected<void, std::string> Init();
  std::expected<void, std::string> Launch();
  CommandResult AsServerUser(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const;

  PgOptions options_;
  std::string bin_;
  TempDir dir_{"ordanix-pg"};
  int port_ = 0;
  bool running_ = false;
};

}  // namespace ordanix::testsupport
