// A real MariaDB server for tests: mariadb-install-db and mariadbd (--user=root,
// --no-defaults) in a temporary directory, on 127.0.0.1 at a free port and a
// socket of its own; the anonymous accounts are deleted and one password account
// with every privilege is made. Stopped and removed when the object goes.
//
//   ORDANIX_SKIP_IF_MISSING(MariaDbServer::Missing());
//   auto my = MariaDbServer::Start();
//   ASSERT_TRUE(my) << my.error();
//   (*my)->Sql("CREATE DATABASE t");
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "support/server_process.h"

namespace ordanix::testsupport {

struct MariaDbOptions {
  std::string user = "ordanix";             // a password account, from any host
  std::string password = "my-test-secret";
  bool tls = false;                         // a self-signed certificate for TLS logins
};

class MariaDbServer {
 public:
  static std::optional<std::string> Missing();
  static std::expected<std::unique_ptr<MariaDbServer>, std::string> Start(MariaDbOptions options = {});

  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  const std::string& socket() const { return socket_; }

  // SQL as root over the socket; `db` may be empty.
  CommandResult Sql(const std::string& sql, const std::string& db = "") const;
  CommandResult SqlFile(const std::string& file, const std::string& db = "") const;

  bool Stop();
  bool Restart();

 private:
  explicit MariaDbServer(MariaDbOptions options) : options_(std::move(options)) {}
  std::expected<void, std::string> Launch();

  MariaDbOptions options_;
  TempDir dir_{"ordanix-my"};
  std::string socket_;
  int port_ = 0;
  BackgroundProcess server_;
};

}  // namespace ordanix::testsupport
