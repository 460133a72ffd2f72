// Serves one fixed JSON answer on a loopback port for wrk; prints the port, then
// runs until standard input closes.
//   http_server_bench_serve [IN_FLIGHT [IO_THREADS [inline]]]   ("inline": the handler runs on the I/O threads)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/http_server.h"

int main(int argc, char** argv) {
  using namespace ordanix::http;
  HttpServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.maxInFlight = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  o.ioThreads = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  o.maxConnections = 4096;
  if (argc > 3 && std::string(argv[3]) == "inline") o.runInline = [](const HttpRequest&) { return true; };
  const std::string body = R"({"code":0,"msg":"成功","data":{"uptime":"1h2m3s","start_time":"2024-01-01 00:00:00"}})";
  HttpServer server(o);
  server.Handle("GET", "/v2/uptime",
                [&](const HttpRequest&, HttpResponse& res) { res.SetContent(body, "application/json"); });
  if (auto ok = server.Start(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().Text().c_str());
    return 1;
  }
  std::printf("%d\n", server.Port());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  server.Stop();
  return 0;
}
