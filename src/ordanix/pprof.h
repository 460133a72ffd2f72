// The profiling endpoint, on perfprof.ip:perfprof.port (read time-out 15 s, write
// time-out 120 s). Routes below /debug/prof/:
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

#include <string>

#include "common/error.h"

namespace httplib {
class Server;
}

namespace ordanix::shell {

// Starts the endpoint on a thread of its own and returns at once. A failure to
// listen is logged ("PProf HTTP Start Failed. ...") and the daemon goes on.
void runPprof();

// Registers the routes on `server` (tests serve them on a port of their own).
void RegisterProfilingRoutes(httplib::Server& server);

// Binds and serves until the server stops; the error says why it could not start.
Status ServeProfiling(httplib::Server& server, const std::string& host, long long port);

}  // namespace ordanix::shell
