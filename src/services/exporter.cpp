// Registration of the exporter's collectors (see exporter.h).
#include "services/exporter.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/stdout.h"
#include "config/config.h"
#include "config/decrypt_password.h"
#include "log/logger.h"
#include "metric/client/http_client.h"
#include "metric/collector/collectors.h"
#include "metric/collector/single_flight.h"
#include "models/db_driver.h"
#include "models/engine.h"

namespace ordanix::services {
namespace {

using metric::client::ApiClient;
namespace collector = metric::collector;

void registerOne(telemetry::Registry& registry, std::shared_ptr<const prometheus::Collectable> c, std::string_view what) {
  if (auto ok = registry.Register(std::move(c)); !ok) {
    log::L().Error("register collector failed", log::String("collector", what), log::Err(ok.error()));
  }
}

std::chrono::milliseconds ApiTimeout(const config::Config& cfg) {
  return std::chrono::seconds(cfg.Api.Timeout > 0 ? cfg.Api.Timeout : 15);
}

}  // namespace

void noneScheduleSvr(telemetry::Registry& registry) {
  metric::client::ScheduleSvrClient client("", models::ScheduleSvr{}, std::chrono::milliseconds(0));
  registerOne(registry, collector::NewSchedCollector(std::move(client), "scheduleserver", {}), "scheduleserver");
}

void registerCollector(telemetry::Registry& registry, std::shared_ptr<const rpcs::Clients> rpc,
                       const host::BusOptions& bus) {
  const auto cfg = config::Cfg();
  const auto timeout = ApiTimeout(*cfg);

  auto transport = std::make_shared<metric::client::CurlTransport>();
  std::string agent = fmt::format("up-component-exporter/v{}", kExporterVersion);
  const std::string baseURL = fmt::format("{}://{}:{}", cfg->Api.Protocol, cfg->Api.Server, cfg->Api.Port);
  auto httpClient = std::make_shared<const metric::client::HttpClient>(
      std::make_shared<metric::client::userAgentRoundTripper>(transport, std::move(agent)), timeout);

  auto engine = models::initDB(cfg->DB.DBName);
  if (!engine) {
    log::L().Info(">>> Exporter DB Driver nil,  Please check the database and the configuration files");
  } else {
    // A scrape waits for the database no longer than for a status page
    // (connections opened from now on; the one initDB pinged with keeps its bound).
    engine->SetStatementTimeout(timeout);
    engine->SetWaitTimeout(timeout);
  }
  auto dbDriver = std::make_shared<const models::DBDriver>(engine);

  registerOne(registry,
              collector::NewNginxCollector(
                  metric::client::NginxClient(ApiClient{httpClient, baseURL + cfg->Api.RestyStatusEndpoint}), "nginx",
                  {}),
              "nginx");
  registerOne(registry,
              collector::NewFpmCollector(
                  metric::client::FpmClient(ApiClient{httpClient, baseURL + cfg->Api.FpmStatusEndpoint}), "phpfpm", {}),
              "phpfpm");
  registerOne(registry, collector::NewDbCollector(metric::client::DbClient(dbDriver), "db", {}), "db");
  registerOne(registry,
              collector::NewSystemdCollector("ws", "zqws.service", "able to contact WebsocketServer", {}, nullptr, bus),
              "ws");
  registerOne(registry,
              collector::NewSystemdCollector("proc", "zqproc.service", "Status of Backend Task Executor", {}, nullptr,
                                             bus),
              "proc");

  if (engine) {
    models::ScheduleSvr svr = dbDriver->GetScheduleServer();
    std::string pwd = svr.Secret.empty() ? svr.OsPwd : svr.Secret;
    if (!svr.OsUser.empty() || !pwd.empty()) {
      if (auto plain = config::AESDecryptPassword(*cfg, pwd); plain) {
        svr.Secret = std::move(*plain);
      } else {
        base::PrintLine("error: Failed to decrypt schedule svr pwd, err:  " + plain.error().Text());
      }
      const std::string token = svr.Token.Load();
      if (auto plain = config::AESDecryptPassword(*cfg, token); plain) {
        svr.Token.Store(std::move(*plain));
      } else if (!token.empty()) {
        base::PrintLine("error: Failed to decrypt schedule svr token, err:  " + plain.error().Text());
      }
      std::string ccUuid = dbDriver->GetCCUUID();
      prometheus::Labels labels{{"cc_uuid", ccUuid}, {"rpc_ip", svr.RpcAddr}};
      metric::client::ScheduleSvrClient client(std::move(ccUuid), std::move(svr), timeout, std::move(rpc));
      registerOne(registry, collector::NewSchedCollector(std::move(client), "scheduleserver", labels),
                  "scheduleserver");
      return;
    }
  }
  noneScheduleSvr(registry);
}

http::HttpHandler MetricsHandler(const telemetry::Registry& registry) {
  // Overlapping scrapes share one collection, bounded by api.timeout: a slow
  // status page costs one fetch, not one per scraper waiting in turn.
  auto flight = std::make_shared<collector::SingleFlight>(
      [&registry](const Ctx& ctx) { return registry.Exposition(ctx); });
  return [flight](const http::HttpRequest& req, http::HttpResponse& res) {
    auto text = flight->Do(req.ctx, ApiTimeout(*config::Cfg()));
    if (!text) {
      // The client is gone or out of time: nobody reads this.
      res.status = 503;
      res.SetContent("scrape given up\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.SetContent(std::move(*text), std::string(telemetry::kTextContentType));
  };
}

}  // namespace ordanix::services
