// MariaDB test server: see mariadb_server.h.
#include "support/mariadb_server.h"

#include <filesystem>

#include <thread>

namespace ordanix::testsupport {
namespace {

std::string SqlQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

}  // namespace

std::optional<std::string> MariaDbServer::Missing() {
  if (!FindExecutable({"/usr/sbin/mariadbd"})) return "mariadbd not found (package mariadb-server)";
  if (!FindExecutable({"/usr/bin/mariadb-install-db"})) return "mariadb-install-db not found";
  if (!FindExecutable({"/usr/bin/mariadb"})) return "the mariadb client not found";
  return std::nullopt;
}

std::expected<std::unique_ptr<MariaDbServer>, std::string> MariaDbServer::Start(MariaDbOptions options) {
  if (auto why = Missing()) return std::unexpected(*why);
  std::unique_ptr<MariaDbServer> s(new MariaDbServer(std::move(options)));
  const std::string root = s->dir_.path();
  if (root.empty()) return std::unexpected("cannot make a temporary directory");
  s->socket_ = root + "/mysqld.sock";
  // A private temporary directory: bootstraps running side by side in one /tmp
  // clash over their temporary tables.
  std::filesystem::create_directories(root + "/tmp");
  auto init = RunCommand({"mariadb-install-db", "--no-defaults", "--datadir=" + root + "/data",
                          "--tmpdir=" + root + "/tmp", "--user=root",
                          "--auth-root-authentication-method=socket", "--skip-test-db"},
                         std::chrono::seconds(180));
  if (init.exitCode != 0) return std::unexpected("mariadb-install-db failed: " + init.output);
  if (s->options_.tls) {
    auto cert = RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root + "/server.key",
                            "-out", root + "/server.crt", "-days", "2", "-subj", "/CN=localhost"},
                           std::chrono::seconds(60));
    if (cert.exitCode != 0) return std::unexpected("openssl failed: " + cert.output);
  }
  s->port_ = FreePort();
  if (s->port_ == 0) return std::unexpected("no free port");
  if (auto r = s->Launch(); !r) return std::unexpected(r.error());

  // Anonymous accounts would take password logins over 127.0.0.1.
  const std::string u = SqlQuote(s->options_.user);
  auto setup = s->Sql("DELETE FROM mysql.global_priv WHERE User = ''; FLUSH PRIVILEGES; CREATE USER " + u +
                      "@'%' IDENTIFIED BY " + SqlQuote(s->options_.password) + "; GRANT ALL ON *.* TO " + u +
                      "@'%'; FLUSH PRIVILEGES;");
  if (setup.exitCode != 0) return std::unexpected("account set-up failed: " + setup.output);
  return s;
}

std::expected<void, std::string> MariaDbServer::Launch() {
  const std::string root = dir_.path();
  std::vector<std::string> argv = {"/usr/sbin/mariadbd", "--no-defaults", "--user=root", "--datadir=" + root + "/data",
                                   "--tmpdir=" + root + "/tmp",
                                   "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
                                   "--socket=" + socket_, "--pid-file=" + root + "/mysqld.pid",
                                   "--skip-name-resolve", "--innodb-buffer-pool-size=64M", "--max-connections=300",
                                   "--log-error=" + root + "/error.log"};
  if (options_.tls) {
    argv.push_back("--ssl-cert=" + root + "/server.crt");
    argv.push_back("--ssl-key=" + root + "/server.key");
  }
  if (!server_.Start(argv, root + "/stdout.log")) return std::unexpected("cannot start mariadbd");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!server_.Running()) return std::unexpected("mariadbd ended: " + ReadFile(root + "/error.log"));
    if (Sql("SELECT 1").exitCode == 0 && WaitForPort(port_, std::chrono::milliseconds(100))) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::unexpected("mariadbd did not answer: " + ReadFile(root + "/error.log"));
}

MariaDbServer::~MariaDbServer() { Stop(); }

bool MariaDbServer::Stop() {
  server_.Stop(std::chrono::seconds(30));
  return true;
}

bool MariaDbServer::Restart() {
  Stop();
  return Launch().has_value();
}

CommandResult MariaDbServer::Sql(const std::string& sql, const std::string& db) const {
  std::vector<std::string> argv = {"mariadb", "--no-defaults", "-S", socket_, "-u", "root", "--batch", "-e", sql};
  if (!db.empty()) argv.push_back(db);
  return RunCommand(argv, std::chrono::seconds(120));
}

CommandResult MariaDbServer::SqlFile(const std::string& file, const std::string& db) const {
  std::vector<std::string> argv = {"mariadb", "--no-defaults", "-S", socket_, "-u", "root", "--batch", "-e",
                                   "source " + file};
  if (!db.empty()) argv.push_back(db);
  return RunCommand(argv, std::chrono::seconds(120));
}

}  // namespace ordanix::testsupport
