// The profiling endpoint, on perfprof.ip:perfprof.port (read time-out and request
// deadline 15 s, write time-out 120 s). Routes below /debug/prof/:
//
//   cmdline        the command line, arguments separated by NUL bytes
//   profile        CPU profile (gperftools' pprof format) over ?seconds=N (default 30)
//   symbol         pprof's symbol look-up: GET gives "num_symbols: 1"; POST (or GET with
//                  a query) of addresses joined by '+' gives "0x<addr> <name>" lines
//   heap           tcmalloc's sample of live memory (pprof heap format). Sampling is
//                  off unless the daemon starts with TCMALLOC_SAMPLE_PARAMETER set (for
//                  the service: in /etc/sysconfig/ZQ-ordanix, e.g. =524288); without it
//                  the route answers 503 with a text saying so
//   allocs         tcmalloc's record of where the heap grew (past allocations, pprof
//                  heap format); always recorded
//   threads        the stack of every live thread, as text
//   trace          scheduling trace over ?seconds=N (default 1): every 10 ms the state
//                  and CPU times of each thread, one text line per change
//   mutex          the threads blocked in a futex wait (lock and condition waits) at
//                  this moment, grouped by futex word, with their stacks
//   anything else  the index page listing these routes
#pragma once

#include <memory>
#include <string>

#include "base/component.h"
#include "base/error.h"
#include "http/http_server.h"

namespace ordanix::shell {

// The endpoint as an owned part of the daemon. Start() logs "Starting pprof HTTP
// server <ip>:<port>", binds and serves; a failure to listen is logged ("PProf
// HTTP Start Failed. <reason> ") and returned, and the daemon goes on without it.
// Stop() closes every connection and ends a running profile or trace.
class PprofServer : public Component {
 public:
  PprofServer(std::string host, long long port);
  ~PprofServer() override;

  Status Start() override;
  void Stop() override;
  // The bound port while running (tests ask for port 0).
  int Port() const;

 private:
  std::string host_;
  long long port_;
  std::unique_ptr<http::HttpServer> server_;
};

// The server settings of the endpoint: read time-out and request deadline 15 s,
// write time-out 120 s, its own bounds on workers and connections.
http::HttpServerOptions ProfilingServerOptions(std::string host, long long port);

// Registers the routes on `server` (tests serve them on a server of their own).
void RegisterProfilingRoutes(http::HttpServer& server);

}  // namespace ordanix::shell
