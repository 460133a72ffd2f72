// What the state tests share, started once per test program: the console
// database on PostgreSQL, an HTTP peer (nodes, IA proxy) and an HTTPS peer (the
// schedule server), and the daemon's log captured into a file.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "cronctl/job.h"
#include "integration/models/console_db.h"
#include "models/db_driver.h"
#include "rpcs/transport.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/python_peer.h"
#include "support/rpc_listeners.h"
#include "support/server_process.h"

namespace ordanix::cronctl::itest {

struct Peer {
  std::unique_ptr<testsupport::PythonPeer> peer;
  int Port() const { return peer->Port(); }
  void Behave(const nlohmann::json& behaviour) const;
  // Calls received since the last Behave, each {"method", "params"}.
  std::vector<nlohmann::json> Calls() const;
  std::vector<nlohmann::json> Calls(const std::string& method) const;
};

class StateEnv {
 public:
  // Null (with `why`) when a component is missing.
  static StateEnv* Get(std::string& why);

  // Settings reaching the database, with the IA proxy on the HTTP peer.
  config::Config Settings() const;
  std::shared_ptr<models::DBDriver> Driver() const { return driver_; }
  // The RPC client machinery the state code under test calls through.
  std::shared_ptr<const rpcs::Clients> Rpc() const { return rpc_; }
  // The PostgreSQL server (a restart in a fault test).
  testsupport::PgServer* Pg() const { return db_->pg(); }
  // SQL in schema "app" of the console database (or of database `db`); fails
  // the test on an error.
  void Sql(const std::string& sql, const std::string& db = "") const;
  // The first column of the first row, "" when none; "<null>" for NULL.
  std::string Value(const std::string& sql, const std::string& db = "") const;
  // A tenant database `name` on the same server with the console schema and no
  // rows (made on first use; later calls empty nothing), and a handle on it.
  std::shared_ptr<models::DBDriver> TenantDriver(const std::string& name);

  Peer http, https;

 private:
  std::unique_ptr<models::itest::ConsoleDb> db_;
  std::shared_ptr<models::DBDriver> driver_;
  std::shared_ptr<rpcs::Clients> rpc_;
  std::unique_ptr<testsupport::ScopedTempDir> certDir_;
  std::map<std::string, std::shared_ptr<models::DBDriver>> tenants_;
};

// A Prometheus Pushgateway on a free loopback port, its store in a temporary
// directory; read back through its API.
inline constexpr const char* kGatewayBinary = "/usr/bin/prometheus-pushgateway";

class Pushgateway {
 public:
  bool Start(std::string& error) {
    port_ = testsupport::FreePort();
    if (!proc_.Start({kGatewayBinary, "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                      "--persistence.file=" + dir_.path() + "/metrics.store"},
                     dir_.path() + "/gateway.log")) {
      error = "pushgateway did not start";
      return false;
    }
    if (!testsupport::WaitForPort(port_, std::chrono::seconds(20))) {
      error = "pushgateway does not listen: " + testsupport::ReadFile(dir_.path() + "/gateway.log");
      return false;
    }
    return true;
  }
  int Port() const { return port_; }

  // Series of `metric` by id in the group job/instance; empty when there is no
  // such group.
  std::map<std::string, std::string> Series(const std::string& job, const std::string& instance,
                                            const std::string& metric = "available") const {
    std::map<std::string, std::string> out;
    auto reply = testing::HttpGet(port_, "/api/v1/metrics");
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().Text());
    if (!reply) return out;
    auto doc = nlohmann::json::parse(reply->body);
    for (auto& group : doc["data"]) {
      if (group["labels"]["job"] != job || group["labels"].value("instance", "") != instance) continue;
      if (!group.contains(metric)) continue;
      for (auto& m : group[metric]["metrics"]) out[m["labels"]["id"]] = m["value"];
    }
    return out;
  }

 private:
  testsupport::TempDir dir_{"ordanix-pushgw"};
  testsupport::BackgroundProcess proc_;
  int port_ = 0;
};

using testsupport::LogCapture;

}  // namespace ordanix::cronctl::itest

#define ORDANIX_STATE_ENV(env)                              \
  std::string why_;                                         \
  auto* env = ::ordanix::cronctl::itest::StateEnv::Get(why_); \
  if (env == nullptr) {                                     \
    if (::ordanix::testsupport::InCI()) FAIL() << why_;     \
    GTEST_SKIP() << why_;                                   \
  }
