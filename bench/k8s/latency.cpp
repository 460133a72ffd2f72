// Added latency of a Service GET through the daemon, against the stand-in API
// server over HTTPS with a client certificate.
//
// References, measured in the same run: the stand-in's own answer time, one GET
// on a connection kept open (so neither TLS handshake nor connection set-up is
// in it), and one GET per new curl handle, with a full TLS handshake and with a
// resumed one (with curl's own phase timers and the client's CPU time). The
// daemon's figure is the whole answer time of GET /v2/k8s/svc over loopback
// HTTP; its added latency is the difference of the medians to the
// new-handle references (the TLS handshake to the stand-in included). Beside it: the same request naming
// the cluster by cc_uuid/cls_uuid (two engines made per request), and the
// descriptors of the process before and after 1,000 requests.
//
//   build/bench/k8s_bench_latency [requests]     (default 1000)
#include <curl/curl.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "config/config.h"
#include "integration/k8s/k8s_fixture.h"
#include "integration/models/console_db.h"
#include "log/logger.h"
#include "services/k8s/client.h"
#include "services/k8s/handlers.h"
#include "services/serve.h"
#include "support/http_client.h"

using namespace ordanix;
using Clock = std::chrono::steady_clock;

namespace {

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double p90Ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * 9 / 10];
}

size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (auto why = k8stest::Missing()) return std::fprintf(stderr, "%s\n", why->c_str()), 1;
  testsupport::ScopedTempDir dir("k8s-bench");
  k8stest::Pki pki;
  if (auto e = k8stest::MakePki(dir.Path(), pki)) return std::fprintf(stderr, "%s\n", e->c_str()), 1;
  k8stest::StandIn standIn(pki);
  std::string err;
  if (!standIn.Start(err)) return std::fprintf(stderr, "stand-in: %s\n", err.c_str()), 1;
  auto db = models::itest::ConsoleDb::Start(models::itest::Backend::Postgres);
  if (!db) return std::fprintf(stderr, "postgres: %s\n", db.error().c_str()), 1;

  k8stest::KubeConfigSpec spec;
  spec.server = standIn.Server();
  spec.caPem = pki.caPem;
  spec.certPem = pki.clientCertPem;
  spec.keyPem = pki.clientKeyPem;
  spec.unusedEntries = 6;  // a realistic 8-12 KB query
  const std::string kubeconfig = k8stest::KubeConfig(spec);
  auto seed = (*db)->pg()->Psql("UPDATE app.container_cls SET cls_config = $k$" + kubeconfig +
                                    "$k$ WHERE cls_uuid = 'cls-1'",
                                "console");
  if (seed.exitCode != 0) return std::fprintf(stderr, "seed: %s\n", seed.output.c_str()), 1;
  config::Config c = (*db)->Settings();
  c.DB.DBName = (*db)->DbName();
  config::Publish(c);
  testsupport::ScopedTempDir logDir("k8s-bench-log");
  log::Rotation r;
  r.file = logDir.Path() + "/ordanix.log";
  log::SetForTesting(log::NewLogger("ordanix", log::Level::Warn, r, false, false));
  auto o = services::ApiServerOptions();
  o.port = 0;
  services::ApiServerDeps deps;
  auto k8sState = std::make_shared<const services::k8s::ClientState>();
  deps.k8s = services::k8s::Handlers(k8sState);
  services::ApiServer api(o, std::move(deps));
  if (!api.Start()) return std::fprintf(stderr, "api server did not start\n"), 1;

  // Reference: the stand-in alone, on one kept connection.
  std::vector<double> ref, fresh;
  // Phases of the new-handle GETs, from curl's own timers.
  std::vector<double> phConnect, phTls, phFirst, phRest;
  std::vector<double> freshResumed, freshPhases;
  std::vector<double> phCpu;  // the client's own CPU time per GET
  {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* h = curl_easy_init();
    std::string url = standIn.Server() + "/api/v1/namespaces/shop/services/web";
    curl_blob ca{pki.caPem.data(), pki.caPem.size(), CURL_BLOB_COPY};
    curl_blob cert{pki.clientCertPem.data(), pki.clientCertPem.size(), CURL_BLOB_COPY};
    curl_blob key{pki.clientKeyPem.data(), pki.clientKeyPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    for (int i = 0; i < requests + 20; ++i) {
      auto t0 = Clock::now();
      if (curl_easy_perform(h) != CURLE_OK) return std::fprintf(stderr, "reference GET failed\n"), 1;
      if (i >= 20) ref.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    curl_easy_cleanup(h);
    // Beside it: a new handle, and so a new TLS handshake, per GET; then the same
    // with TLS sessions shared between the handles (a resumed handshake).
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    for (int i = 0; i < requests / 2; ++i) {
      const bool resumed = i >= requests / 4;
      if (resumed && i == requests / 4) {
        phConnect.clear(), phTls.clear(), phFirst.clear(), phRest.clear();
        freshPhases.push_back(medianMs(phCpu));
        phCpu.clear();
      }
      auto t0 = Clock::now();
      CURL* n = curl_easy_init();
      curl_easy_setopt(n, CURLOPT_URL, url.c_str());
      curl_easy_setopt(n, CURLOPT_CAINFO_BLOB, &ca);
      curl_easy_setopt(n, CURLOPT_CAINFO, static_cast<char*>(nullptr));
      curl_easy_setopt(n, CURLOPT_CAPATH, static_cast<char*>(nullptr));
      curl_easy_setopt(n, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(n, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(n, CURLOPT_WRITEFUNCTION, discard);
      if (resumed) curl_easy_setopt(n, CURLOPT_SHARE, share);
      // The daemon's key-exchange preference, so that both sides pay the same handshake.
      curl_easy_setopt(n, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521");
      timespec c0{}, c1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      CURLcode rc = curl_easy_perform(n);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      phCpu.push_back((c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6);
      curl_off_t tc = 0, ta = 0, ts = 0, tt = 0;
      (void)curl_easy_getinfo(n, CURLINFO_CONNECT_TIME_T, &tc);
      (void)curl_easy_getinfo(n, CURLINFO_APPCONNECT_TIME_T, &ta);
      (void)curl_easy_getinfo(n, CURLINFO_STARTTRANSFER_TIME_T, &ts);
      (void)curl_easy_getinfo(n, CURLINFO_TOTAL_TIME_T, &tt);
      phConnect.push_back(tc / 1000.0);
      phTls.push_back((ta - tc) / 1000.0);
      phFirst.push_back((ts - ta) / 1000.0);
      phRest.push_back((tt - ts) / 1000.0);
      curl_easy_cleanup(n);
      if (rc != CURLE_OK) return std::fprintf(stderr, "reference GET (new handle) failed\n"), 1;
      (resumed ? freshResumed : fresh).push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (i + 1 == requests / 4) freshPhases = {medianMs(phConnect), medianMs(phTls), medianMs(phFirst), medianMs(phRest)};
    }
    curl_share_cleanup(share);
  }
  (void)standIn.TakeRequests();

  // The kubeconfig's share: reading it and checking the server (no call made).
  std::vector<double> tNew, tRead;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto r = services::k8s::LoadKubeConfigFromBytes(kubeconfig);
    tRead.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) return std::fprintf(stderr, "LoadKubeConfigFromBytes: %s\n", r.error().Text().c_str()), 1;
  }
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto c = services::k8s::NewClient(k8sState, kubeconfig);
    tNew.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!c) return std::fprintf(stderr, "NewClient: %s\n", c.error().Text().c_str()), 1;
  }

  auto run = [&](const std::string& target, int n, std::vector<double>& out) {
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      auto rep = testing::HttpGet(api.Port(), target);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!rep || rep->status != 200) return false;
      out.push_back(ms);
    }
    return true;
  };
  const std::string byConfig = "/v2/k8s/svc?name=web&namespace=shop&cls_config=" +
                               k8stest::QueryEscape(k8stest::Base64(kubeconfig));
  const std::string byDb = "/v2/k8s/svc?name=web&namespace=shop&cc_uuid=cc-0001&cls_uuid=cls-1";
  std::vector<double> warm, viaConfig, viaDb;
  if (!run(byConfig, 20, warm) || !run(byDb, 5, warm)) return std::fprintf(stderr, "warm-up failed\n"), 1;
  const int fdsBefore = openDescriptors();
  if (!run(byConfig, requests, viaConfig)) return std::fprintf(stderr, "daemon GET failed\n"), 1;
  const int fdsAfterConfig = openDescriptors();
  if (!run(byDb, requests / 4, viaDb)) return std::fprintf(stderr, "daemon GET (database) failed\n"), 1;
  const int fdsAfterDb = openDescriptors();
  auto seen = standIn.TakeRequests();
  std::size_t certCalls = std::count_if(seen.begin(), seen.end(), [](const std::string& l) {
    return l.find(" cert ") != std::string::npos;
  });
  api.Stop();

  const double refMed = medianMs(ref), cfgMed = medianMs(viaConfig), dbMed = medianMs(viaDb);
  std::printf("query size (cls_config) %zu bytes\n", byConfig.size());
  std::printf("reference, stand-in alone (kept TLS connection): median %.3f ms  p90 %.3f ms  (n=%zu)\n", refMed,
              p90Ms(ref), ref.size());
  std::printf("stand-in alone, new handle and TLS handshake per GET: median %.3f ms  (n=%zu)\n", medianMs(fresh),
              fresh.size());
  std::printf("  its phases (medians): connect %.3f ms, TLS handshake %.3f ms, to the first byte %.3f ms, rest %.3f ms;"
              " client CPU %.3f ms\n",
              freshPhases[0], freshPhases[1], freshPhases[2], freshPhases[3], freshPhases[4]);
  std::printf("stand-in alone, new handle, TLS session resumed:   median %.3f ms  (n=%zu)\n", medianMs(freshResumed),
              freshResumed.size());
  std::printf("  its phases (medians): connect %.3f ms, TLS handshake %.3f ms, to the first byte %.3f ms, rest %.3f ms;"
              " client CPU %.3f ms\n",
              medianMs(phConnect), medianMs(phTls), medianMs(phFirst), medianMs(phRest), medianMs(phCpu));
  std::printf("the %zu-byte kubeconfig: read %.3f ms median, NewClient %.3f ms (the read kept after the first)\n",
              kubeconfig.size(), medianMs(tRead), medianMs(tNew));
  std::printf("daemon, cls_config in the query:                 median %.3f ms  p90 %.3f ms  (n=%zu)\n", cfgMed,
              p90Ms(viaConfig), viaConfig.size());
  std::printf("daemon, cc_uuid/cls_uuid (two engines per call): median %.3f ms  p90 %.3f ms  (n=%zu)\n", dbMed,
              p90Ms(viaDb), viaDb.size());
  // The stand-in's own answer time with a TLS handshake, as the daemon makes one
  // per request: the full one, and the resumed one the daemon mostly gets.
  const double freshMed = medianMs(fresh), resumedMed = medianMs(freshResumed);
  std::printf("added latency, cls_config: %.3f ms median over the full-handshake reference (goal < 2 ms), "
              "%.3f ms over the resumed one; %.3f ms over the kept connection\n",
              cfgMed - freshMed, cfgMed - resumedMed, cfgMed - refMed);
  std::printf("added latency, database:   %.3f ms median over the full-handshake reference, %.3f ms over the resumed one\n",
              dbMed - freshMed, dbMed - resumedMed);
  std::printf("stand-in saw %zu requests by client certificate\n", certCalls);
  std::printf("descriptors: %d before, %d after %zu requests with cls_config, %d after %zu with the database\n",
              fdsBefore, fdsAfterConfig, viaConfig.size(), fdsAfterDb, viaDb.size());
  log::SetForTesting(nullptr);
  return fdsAfterConfig > fdsBefore || fdsAfterDb > fdsBefore ? 2 : 0;
}
