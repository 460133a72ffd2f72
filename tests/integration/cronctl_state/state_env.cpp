/*
 * Starts what the state tests run against on the first call of StateEnv::Get: the PostgreSQL
 * console database, an HTTP and an HTTPS peer, and the RPC clients. Get keeps the environment, or
 * the text of the failure, in statics, so later calls return the same answer without another
 * attempt. Tests steer a peer through files: Behave empties its call log and writes the scripted
 * replies, and Calls reads the log back. Sql and Value go through psql, apart from the driver
 * handed to the code under test.
 */
#include "integration/cronctl_state/state_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "log/logger.h"
#include "models/engine.h"
#include "support/json_lines.h"
#include "support/rpc_listeners.h"
#include "support/server_process.h"

namespace ordanix::cronctl::itest {
namespace {

bool StartPeer(Peer& p, std::vector<std::string> args, std::string& why) {
  p.peer = std::make_unique<testsupport::PythonPeer>(testsupport::SourcePath("tests/fixtures/rpc_peers/xmlrpc_peer.py"),
                                                     std::move(args));
  return p.peer->Start(why);
}

}  // namespace

// Replaces the whole script, so replies set earlier are gone and a test must name all the methods
// it needs in one call.
void Peer::Behave(const nlohmann::json& behaviour) const {
  peer->WriteFile("calls.jsonl", "");
  peer->WriteFile("behaviour.json", behaviour.dump());
}

std::vector<nlohmann::json> Peer::Calls() const { return testsupport::JsonLines(peer->ReadFile("calls.jsonl")); }

std::vector<nlohmann::json> Peer::Calls(const std::string& method) const {
  std::vector<nlohmann::json> out;
  for (auto& c : Calls()) {
    if (c["method"] == method) out.push_back(c);
  }
  return out;
}

StateEnv* StateEnv::Get(std::string& why) {
  static std::unique_ptr<StateEnv> env;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    // Set before the attempt, so that a failed start is not repeated for each test.
    tried = true;
    auto e = std::make_unique<StateEnv>();
    if (auto missing = models::itest::Missing(models::itest::Backend::Postgres)) {
      failure = *missing;
    } else if (auto db = models::itest::ConsoleDb::Start(models::itest::Backend::Postgres); !db) {
      failure = db.error();
    } else {
      // The db of the condition above is still in scope in this branch, where it is known to hold
      // a value.
      e->db_ = std::move(*db);
      e->certDir_ = std::make_unique<testsupport::ScopedTempDir>("ordanix-state-cert");
      std::string cert, key;
      // The empty branches have nothing left to do, as the failing call has already put its reason
      // into failure.
      if (!testsupport::MakeSelfSignedCert(e->certDir_->Path(), cert, key, failure)) {
      } else if (!StartPeer(e->http, {}, failure) || !StartPeer(e->https, {"--cert", cert, "--key", key}, failure)) {
      } else {
        // initDB is given only the database name, so the settings that lead to the server have to
        // be published first.
        config::Publish(e->Settings());
        auto engine = models::initDB(e->db_->DbName());
        if (!engine) {
          failure = "initDB failed";
        } else {
          e->driver_ = std::make_shared<models::DBDriver>(engine);
          // Never destroyed, nor its loops stopped: OpenSSL's exit clean-up runs
          // before the destructors of statics, and a loop thread ending after it
          // would leave its per-thread state behind.
          static auto* clients = new rpcs::Clients(1, 500);
          // The empty deleter lets the clients be shared like any other pointer while the last
          // owner to go leaves them alive.
          e->rpc_ = std::shared_ptr<rpcs::Clients>(clients, [](rpcs::Clients*) {});
          if (auto st = e->rpc_->Start(); !st) {
            failure = "rpc loops: " + st.error().Text();
          } else {
            // Reached only when everything is up. On any other path e is destroyed here with
            // whatever it had started, and Get returns null.
            env = std::move(e);
          }
        }
      }
    }
  }
  why = failure;
  return env.get();
}

config::Config StateEnv::Settings() const {
  config::Config c = db_->Settings();
  c.Iaproxy.IP = "127.0.0.1";
  c.Iaproxy.Port = http.Port();
  c.Cron.RpcProtocol = "http";
  return c;
}

void StateEnv::Sql(const std::string& sql, const std::string& db) const {
  auto r = db_->pg()->Psql("SET search_path TO app; " + sql, db.empty() ? db_->DbName() : db);
  // ASSERT leaves only this helper, so the calling test goes on after a failed statement.
  ASSERT_EQ(r.exitCode, 0) << sql << "\n" << r.output;
}

// NULL is printed as "<null>" so that callers can tell it from an empty string.
std::string StateEnv::Value(const std::string& sql, const std::string& db) const {
  auto r = testsupport::RunCommand({"psql", "-X", "-At", "-P", "null=<null>", "-d",
                                    db_->pg()->ConnInfo(db.empty() ? db_->DbName() : db),
                                    "-c", "SET search_path TO app; " + sql},
                                   std::chrono::seconds(60), db_->pg()->ClientEnv());
  EXPECT_EQ(r.exitCode, 0) << sql << "\n" << r.output;
  std::string out = r.output;
  // "SET" is not printed with -q missing; drop the command tag line if present.
  if (out.rfind("SET\n", 0) == 0) out.erase(0, 4);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::shared_ptr<models::DBDriver> StateEnv::TenantDriver(const std::string& name) {
  if (!tenants_.contains(name)) {
    if (auto made = db_->CreateEmpty(name); !made) {
      ADD_FAILURE() << made.error();
      return nullptr;
    }
    // psql takes no meta-command beside SQL in one -c: a script.
    const std::string script = certDir_->Path() + "/load-" + name + ".sql";
    // The stream is a temporary: it is closed, and the script complete on disk, by the end of this
    // statement and before psql reads it.
    std::ofstream(script) << "CREATE SCHEMA app;\nSET search_path TO app;\n\\i " << models::itest::SchemaFile() << "\n";
    auto load = db_->pg()->PsqlFile(script, name);
    if (load.exitCode != 0) {
      ADD_FAILURE() << load.output;
      return nullptr;
    }
    // The null entry records that the database exists. If initDB then fails, the next call retries
    // only that step and does not create the database again.
    tenants_[name] = nullptr;
  }
  auto& driver = tenants_[name];
  if (!driver) {
    auto engine = models::initDB(name);
    if (!engine) {
      ADD_FAILURE() << "initDB " << name << " failed";
      return nullptr;
    }
    driver = std::make_shared<models::DBDriver>(engine);
  }
  return driver;
}

}  // namespace ordanix::cronctl::itest
