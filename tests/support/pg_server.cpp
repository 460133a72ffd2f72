// PostgreSQL test server: see pg_server.h.
#include "support/pg_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ordanix::testsupport {
namespace {

constexpr const char* kServerUser = "nobody";

std::optional<std::string> FindBinDir() {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/usr/lib/postgresql", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    dirs.push_back(it->path().string() + "/bin");
  }
  // The newest version first.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
  });
  for (const auto& d : dirs) {
    if (FindExecutable({d + "/initdb"}) && FindExecutable({d + "/pg_ctl"}) && FindExecutable({d + "/postgres"})) {
      return d;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PgServer::Missing() {
  if (!FindBinDir()) return "PostgreSQL server binaries not found under /usr/lib/postgresql/*/bin";
  if (!FindExecutable({"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"})) return "runuser not found";
  if (!FindExecutable({"/usr/bin/psql"})) return "psql not found";
  return std::nullopt;
}

std::expected<std::unique_ptr<PgServer>, std::string> PgServer::Start(PgOptions options) {
  if (auto why = Missing()) return std::unexpected(*why);
  std::unique_ptr<PgServer> s(new PgServer(std::move(options), *FindBinDir()));
  if (s->dir_.path().empty()) return std::unexpected("cannot make a temporary directory");
  if (auto r = s->Init(); !r) return std::unexpected(r.error());
  if (auto r = s->Launch(); !r) return std::unexpected(r.error());
  return s;
}

PgServer::PgServer(PgOptions options, std::string bin) : options_(std::move(options)), bin_(std::move(bin)) {}

PgServer::~PgServer() { Stop(); }

CommandResult PgServer::AsServerUser(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  std::vector<std::string> full = {"runuser", "-u", kServerUser, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full, timeout);
}

std::expected<void, std::string> PgServer::Init() {
  const std::string root = dir_.path();
  ::chmod(root.c_str(), 0755);
  {
    std::ofstream pw(root + "/pwfile");
    pw << options_.password << "\n";
  }
  dir_.ChownTo(kServerUser);
  auto r = AsServerUser({bin_ + "/initdb", "-D", root + "/data", "-U", options_.user, "--pwfile=" + root + "/pwfile",
                         "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync",
                         "--locale=C"},
                        std::chrono::seconds(120));
  std::filesystem::remove(root + "/pwfile");
  if (r.exitCode != 0) return std::unexpected("initdb failed: " + r.output);

  std::ofstream conf(root + "/data/postgresql.conf", std::ios::app);
  conf << "listen_addresses = '127.0.0.1'\n"
       << "unix_socket_directories = '" << root << "'\n"
       << "max_connections = 200\n";
  if (options_.tls) {
    auto cert = RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            root + "/data/server.key", "-out", root + "/data/server.crt", "-days", "2", "-subj",
                            "/CN=localhost"},
                           std::chrono::seconds(60));
    if (cert.exitCode != 0) return std::unexpected("openssl failed: " + cert.output);
    ::chmod((root + "/data/server.key").c_str(), 0600);
    conf << "ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n";
  }
  for (const auto& s : options_.settings) conf << s << "\n";
  conf.close();
  dir_.ChownTo(kServerUser);
  port_ = FreePort();
  if (port_ == 0) return std::unexpected("no free port");
  return {};
}

std::expected<void, std::string> PgServer::Launch() {
  const std::string root = dir_.path();
  auto r = AsServerUser({bin_ + "/pg_ctl", "-D", root + "/data", "-l", root + "/server.log", "-w", "-t", "60", "-o",
                         "-p " + std::to_string(port_), "start"},
                        std::chrono::seconds(90));
  if (r.exitCode != 0) {
    return std::unexpected("pg_ctl start failed: " + r.output + "\n" + ReadFile(root + "/server.log"));
  }
  running_ = true;
  if (!WaitForPort(port_, std::chrono::seconds(30))) return std::unexpected("PostgreSQL did not listen");
  return {};
}

bool PgServer::Stop() {
  if (!running_) return true;
  auto r = AsServerUser({bin_ + "/pg_ctl", "-D", dir_.path() + "/data", "-m", "fast", "-w", "-t", "60", "stop"},
                        std::chrono::seconds(90));
  running_ = false;
  return r.exitCode == 0;
}

bool PgServer::Restart() {
  if (running_ && !Stop()) return false;
  return Launch().has_value();
}

int PgServer::PostmasterPid() const {
  if (!running_) return -1;
  // The file's first line is the pid.
  const std::string text = ReadFile(dir_.path() + "/data/postmaster.pid");
  const int pid = std::atoi(text.c_str());
  return pid > 0 ? pid : -1;
}

std::string PgServer::ConnInfo(const std::string& db) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + options_.user + " dbname=" + db +
         " sslmode=disable";
}

std::vector<std::string> PgServer::ClientEnv() const {
  return {"PGPASSWORD=" + options_.password, "PGHOST=127.0.0.1", "PGPORT=" + std::to_string(port_),
          "PGUSER=" + options_.user, "PGSSLMODE=disable"};
}

CommandResult PgServer::Psql(const std::string& sql, const std::string& db) const {
  return RunCommand({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", ConnInfo(db), "-c", sql},
                    std::chrono::seconds(120), ClientEnv());
}

CommandResult PgServer::PsqlFile(const std::string& file, const std::string& db) const {
  return RunCommand({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", ConnInfo(db), "-f", file},
                    std::chrono::seconds(120), ClientEnv());
}

}  // namespace ordanix::testsupport
