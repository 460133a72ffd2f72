// The profiling endpoint: routes, their handlers and the owned server.
#include "ordanix/pprof.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "config/config.h"
#include "log/logger.h"
#include "ordanix/stacks.h"

#if defined(ORDANIX_PROFILER)
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

namespace ordanix::shell {
namespace {

using http::HttpRequest;
using http::HttpResponse;

// Serves diagnostics of the running process over HTTP: stacks, futex waits, a scheduling trace,
// symbols and memory or CPU profiles. RegisterProfilingRoutes ties the paths to handlers, which
// build the whole reply in memory and send it through sendText or sendBinary. The timed handlers,
// profile and trace, take their length from durationParam and wait in sleepUntil, so a stopping
// server cuts them short and they answer 503. PprofServer owns the HTTP server between Start and
// Stop.
constexpr const char* kPrefix = "/debug/prof/";
constexpr int kReadTimeoutSec = 15;
// Also the exclusive upper bound of ?seconds in durationParam: 119 is accepted, 120 refused.
constexpr int kWriteTimeoutSec = 120;
constexpr std::size_t kMaxBody = 1 << 20;
// Enough for a profile, a trace and a few quick looks at once.
constexpr std::size_t kWorkers = 8;
constexpr std::size_t kMaxConnections = 128;

struct Route {
  const char* name;
  const char* about;
};
// Feeds the index page alone. A new endpoint needs an entry here and a Handle call in
// RegisterProfilingRoutes. The texts go into the HTML unescaped, so they must stay free of markup
// characters.
constexpr Route kRoutes[] = {
    {"allocs", "where the heap grew over the life of the process (tcmalloc, pprof heap format)"},
    {"cmdline", "the command line of the process, arguments separated by NUL bytes"},
    {"heap", "a sample of live memory (tcmalloc; needs TCMALLOC_SAMPLE_PARAMETER at start)"},
    {"mutex", "threads blocked in a futex wait right now, grouped by futex word, with their stacks"},
    {"profile", "CPU profile (gperftools format); ?seconds=N, default 30"},
    {"symbol", "symbol look-up for program addresses, pprof's protocol"},
    {"threads", "stack traces of all live threads"},
    {"trace", "scheduling trace of every thread; ?seconds=N, default 1"},
};

void sendText(HttpResponse& res, int status, std::string body) {
  res.status = status;
  // Holds browsers to text/plain, since replies carry raw thread names and command-line arguments.
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.SetContent(std::move(body), "text/plain; charset=utf-8");
}

// Its callers exist only when ORDANIX_PROFILER is defined; the attribute keeps other builds free
// of an unused-function warning.
[[maybe_unused]] void sendBinary(HttpResponse& res, std::string body, const char* name) {
  res.status = 200;
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  res.SetContent(std::move(body), "application/octet-stream");
}

// ?seconds=N as a duration: missing, zero or negative keeps the default, and so
// does text that is not a number; 120 or more (past the range of long too) is
// more than the write time-out covers and is refused.
std::optional<int> durationParam(const HttpRequest& req, HttpResponse& res, int fallback) {
  int seconds = fallback;
  bool tooLong = false;
  if (req.HasParam("seconds")) {
    std::string v = req.Param("seconds");
    char* end = nullptr;
    // strtol sets errno on failure but does not clear it on success, so an old ERANGE would be
    // mistaken for an overflow.
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    // The whole text must be a number: "30s" stops at the "s" and leaves the fallback in place.
    if (end != v.c_str() && *end == '\0') {
      if ((errno == ERANGE && n == LONG_MAX) || n >= kWriteTimeoutSec)
        tooLong = true;
      else if (n > 0)
        seconds = static_cast<int>(n);
    }
  }
  if (tooLong || seconds >= kWriteTimeoutSec) {
    // The reply is complete at this point; a caller that gets nullopt just returns.
    sendText(res, 400, "profile duration exceeds server's WriteTimeout\n");
    return std::nullopt;
  }
  return seconds;
}

// Sleeps until `until`; false when the server stops first.
bool sleepUntil(const Ctx& ctx, Clock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this local condition variable and the predicate stays false, so the wait ends
  // at the deadline or through the stop token. The token is why it is a condition_variable_any.
  cv.wait_until(lock, ctx.stop, until, [] { return false; });
  return !ctx.Stopped();
}

void serveIndex(const HttpRequest&, HttpResponse& res) {
  std::string body =
      "<html>\n<head><title>/debug/prof/</title></head>\n<body>\n/debug/prof/<br>\n<p>Routes:</p>\n<table>\n";
  for (const auto& r : kRoutes)
    body += fmt::format("<tr><td><a href=\"/debug/prof/{0}\">{0}</a></td><td>{1}</td></tr>\n", r.name, r.about);
  body += "</table>\n</body>\n</html>\n";
  res.status = 200;
  res.SetContent(std::move(body), "text/html; charset=utf-8");
}

void serveCmdline(const HttpRequest&, HttpResponse& res) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends every argument with a NUL; dropping the last one turns the NULs into
  // separators.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  sendText(res, 200, std::move(text));
}

void serveSymbol(const HttpRequest& req, HttpResponse& res) {
  std::string words;
  // pprof posts its address list in the body; a GET carries the same list as the raw query.
  if (req.method == "POST") {
    words = req.body;
  } else {
    words = req.rawQuery;
  }
  // pprof only asks whether the count is zero (no symbols) or not.
  std::string out = "num_symbols: 1\n";
  std::size_t start = 0;
  // Splits at each plus sign: "0x10+0x20" yields "0x10", moves start to 5, yields "0x20" and
  // breaks. A trailing plus gives one empty word, which the number check below skips.
  while (start <= words.size() && !words.empty()) {
    std::size_t plus = words.find('+', start);
    std::string word = words.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    char* end = nullptr;
    // Base 0 takes hexadecimal with a 0x prefix as well as decimal. Words that give no number or
    // zero, and addresses without a known name, add no line to the reply.
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    if (pc != 0 && end != word.c_str()) {
      std::string name = FunctionName(static_cast<std::uintptr_t>(pc));
      if (!name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  sendText(res, 200, std::move(out));
}

void serveThreads(const HttpRequest&, HttpResponse& res) {
  auto stacks = CollectThreadStacks();
  if (!stacks) {
    sendText(res, 500, stacks.error().Text() + "\n");
    return;
  }
  std::string out = fmt::format("threads: {}\n", stacks->size());
  for (const auto& st : *stacks) out += "\n" + FormatStack(st);
  sendText(res, 200, std::move(out));
}

// What the trace knows of one thread at one sample. The defaulted comparison decides whether
// serveTrace writes a line, so a new field that changes at each sample would produce a line per
// thread on every pass.
struct TaskSample {
  std::string name;
  char state = '?';
  long long utime = 0;
  long long stime = 0;
  int cpu = -1;
  bool operator==(const TaskSample&) const = default;
};

std::optional<TaskSample> readTaskStat(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/stat", tid));
  std::string line;
  // A thread can end between being listed and being read; the caller gets nullopt and treats it as
  // gone.
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('(');
  // The name may itself contain spaces and parentheses, so it runs from the first "(" to the last
  // ")": "12 (a) b) S" gives "a) b". Splitting the line at spaces from the start would shift the
  // later fields.
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  TaskSample s;
  s.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> f;
  for (std::string tok; rest >> tok;) f.push_back(tok);
  // After the name: state is field 3 of stat(5), utime 14, stime 15, processor 39.
  if (f.size() < 37) return std::nullopt;
  s.state = f[0].empty() ? '?' : f[0][0];
  // f starts at field 3, so an index is the field number minus 3: 14 becomes 11, 15 becomes 12 and
  // 39 becomes 36, which is why at least 37 entries are required.
  s.utime = std::atoll(f[11].c_str());
  s.stime = std::atoll(f[12].c_str());
  s.cpu = std::atoi(f[36].c_str());
  return s;
}

void serveTrace(const HttpRequest& req, HttpResponse& res) {
  auto seconds = durationParam(req, res, 1);
  if (!seconds) return;
  constexpr auto kEvery = std::chrono::milliseconds(10);
  std::string out = fmt::format(
      "# scheduling trace of pid {}: {} s, sampled every {} ms, one line per change\n"
      "# ms tid state utime stime cpu name   (times in clock ticks of {} Hz; state as in proc(5), X: ended)\n",
      getpid(), *seconds, kEvery.count(), sysconf(_SC_CLK_TCK));
  // The previous sample by thread id. It starts empty, so the first pass writes a line for every
  // thread it can read, the baseline for later changes.
  std::map<pid_t, TaskSample> last;
  auto begin = std::chrono::steady_clock::now();
  auto until = begin + std::chrono::seconds(*seconds);
  for (auto now = begin; now < until && !req.ctx.Stopped(); now = std::chrono::steady_clock::now()) {
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - begin).count();
    std::map<pid_t, TaskSample> seen;
    for (pid_t tid : ThreadIds()) {
      auto s = readTaskStat(tid);
      if (!s) continue;
      auto it = last.find(tid);
      if (it == last.end() || !(it->second == *s))
        out += fmt::format("{} {} {} {} {} {} {}\n", ms, tid, s->state, s->utime, s->stime, s->cpu, s->name);
      seen.emplace(tid, std::move(*s));
    }
    // A thread of the last sample that was not read this time is reported once as ended, with its
    // last known counters.
    for (const auto& [tid, s] : last)
      if (!seen.count(tid)) out += fmt::format("{} {} X {} {} {} {}\n", ms, tid, s.utime, s.stime, s.cpu, s.name);
    // Replacing the map, not merging into it, forgets ended threads; an id that comes back later
    // gets a fresh line.
    last = std::move(seen);
    // The pause starts after the sampling work, so passes lie somewhat more than 10 ms apart; the
    // ms column shows the real time.
    if (!sleepUntil(req.ctx, std::chrono::steady_clock::now() + kEvery)) break;
  }
  // A trace cut short by a stop is dropped, not sent as if it covered the time asked for.
  if (req.ctx.Stopped()) return sendText(res, 503, "the server is stopping\n");
  sendText(res, 200, std::move(out));
}

// Threads inside a futex wait: "<nr> <arg0> <arg1> ..." in /proc/self/task/<tid>/syscall.
void serveMutex(const HttpRequest&, HttpResponse& res) {
  // Keyed by the address of the futex word, so threads waiting on the same word end up in one
  // group.
  std::map<unsigned long long, std::vector<pid_t>> waiters;
  for (pid_t tid : ThreadIds()) {
    std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
    long nr = -1;
    std::string word, op;
    // For a thread that is on a CPU the file holds the word "running", which fails to parse as a
    // number and skips the thread.
    if (!(in >> nr >> word >> op) || nr != SYS_futex) continue;
    // The mask also removes the clock flag: 0x189, a private WAIT_BITSET on the real-time clock,
    // becomes 9.
    unsigned long long futexOp = std::strtoull(op.c_str(), nullptr, 16) & 127;  // without FUTEX_PRIVATE_FLAG
    // WAIT, LOCK_PI, WAIT_BITSET, WAIT_REQUEUE_PI, LOCK_PI2
    if (futexOp != 0 && futexOp != 6 && futexOp != 9 && futexOp != 11 && futexOp != 13) continue;
    waiters[std::strtoull(word.c_str(), nullptr, 16)].push_back(tid);
  }
  std::size_t count = 0;
  for (const auto& [word, tids] : waiters) count += tids.size();
  std::string out = fmt::format("futex waits: {} threads on {} futex words\n", count, waiters.size());
  for (const auto& [word, tids] : waiters) {
    out += fmt::format("\nfutex {:#x}: {} waiting\n", word, tids.size());
    // Stacks are taken after all waiters were listed, so a thread may have left its wait by then.
    // A failure is noted under its own group and the others still follow.
    auto stacks = CollectThreadStacks(tids);
    if (!stacks) {
      out += "  " + stacks.error().Text() + "\n";
      continue;
    }
    for (const auto& st : *stacks) out += FormatStack(st);
  }
  sendText(res, 200, std::move(out));
}

#if defined(ORDANIX_PROFILER)
std::mutex g_cpuProfileMu;  // the CPU profiler is process-wide

void serveProfile(const HttpRequest& req, HttpResponse& res) {
  auto seconds = durationParam(req, res, 30);
  if (!seconds) return;
  // Trying the lock answers a second request at once; waiting would tie it up for the length of
  // the running profile.
  std::unique_lock lock(g_cpuProfileMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    sendText(res, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
  char dirTemplate[] = "/tmp/ordanix-prof-XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    sendText(res, 500, fmt::format("Could not enable CPU profiling: {}\n", ErrnoText(errno)));
    return;
  }
  std::filesystem::path dir(dirTemplate);
  std::string file = (dir / "cpu.prof").string();
  if (!ProfilerStart(file.c_str())) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    sendText(res, 500, "Could not enable CPU profiling: the profiler did not start\n");
    return;
  }
  bool whole = sleepUntil(req.ctx, std::chrono::steady_clock::now() + std::chrono::seconds(*seconds));
  // Stopping flushes the samples to the file, so it must come before the read. It also runs after
  // an early wake-up, or the profiler would stay on.
  ProfilerStop();
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  // Clean-up comes before the check for a stop, so both outcomes remove the directory.
  std::filesystem::remove_all(dir, ec);
  if (!whole) return sendText(res, 503, "the server is stopping\n");
  sendBinary(res, std::move(data), "profile");
}

// tcmalloc is not linked in (loading it costs every start, --version included);
// the daemon runs on it when started with LD_PRELOAD naming libtcmalloc. Its
// extension object is then found by name; its methods are virtual, so calling
// them needs no link-time symbol.
MallocExtension* tcmalloc() {
  using Instance = MallocExtension* (*)();
  // Looked up once, on the first call, and kept. The string is the mangled name of
  // MallocExtension::instance(); a result of null means no loaded library exports it.
  static Instance instance = reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance ? instance() : nullptr;
}

bool tcmallocActive() {
  size_t v = 0;
  MallocExtension* ext = tcmalloc();
  // The value is thrown away; what counts is that the allocator behind the extension knows the
  // property.
  return ext && ext->GetNumericProperty("generic.current_allocated_bytes", &v);
}

void serveHeap(const HttpRequest&, HttpResponse& res) {
  const char* param = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  // The order matters: param is tested for null before atoll reads it. Text that is not a number
  // gives 0 and counts as off.
  if (!tcmallocActive() || !param || std::atoll(param) <= 0) {
    sendText(res, 503,
             "heap sampling is off: start ordanix with LD_PRELOAD=libtcmalloc.so.4 and TCMALLOC_SAMPLE_PARAMETER set "
             "(for example 524288) in its environment; for the service put both into /etc/sysconfig/ZQ-ordanix\n");
    return;
  }
  std::string out;
  tcmalloc()->GetHeapSample(&out);
  sendBinary(res, std::move(out), "heap");
}

void serveAllocs(const HttpRequest&, HttpResponse& res) {
  if (!tcmallocActive()) {
    sendText(res, 503,
             "allocation records are off: this program does not run on tcmalloc (start it with "
             "LD_PRELOAD=libtcmalloc.so.4)\n");
    return;
  }
  std::string out;
  // Growth records need no sampling parameter, so this handler checks for tcmalloc alone, unlike
  // serveHeap.
  tcmalloc()->GetHeapGrowthStacks(&out);
  sendBinary(res, std::move(out), "allocs");
}
#else
// Stands in for the three profiler handlers below, which keep their names so that the route table
// compiles the same in both builds.
void notBuiltIn(const HttpRequest&, HttpResponse& res) {
  sendText(res, 501, "this build of ordanix has no profiler (built without gperftools)\n");
}
void serveProfile(const HttpRequest& q, HttpResponse& r) { notBuiltIn(q, r); }
void serveHeap(const HttpRequest& q, HttpResponse& r) { notBuiltIn(q, r); }
void serveAllocs(const HttpRequest& q, HttpResponse& r) { notBuiltIn(q, r); }
#endif

}  // namespace

void RegisterProfilingRoutes(http::HttpServer& server) {
  server.Handle("GET", "/debug/prof", [](const HttpRequest&, HttpResponse& res) {
    res.status = 301;
    res.headers.Set("Location", kPrefix);
  });
  server.Handle("GET", "/debug/prof/cmdline", serveCmdline);
  server.Handle("GET", "/debug/prof/profile", serveProfile);
  server.Handle("GET", "/debug/prof/symbol", serveSymbol);
  // Registered for both methods because serveSymbol reads its addresses from the body or from the
  // query.
  server.Handle("POST", "/debug/prof/symbol", serveSymbol);
  server.Handle("GET", "/debug/prof/trace", serveTrace);
  server.Handle("GET", "/debug/prof/allocs", serveAllocs);
  server.Handle("GET", "/debug/prof/heap", serveHeap);
  server.Handle("GET", "/debug/prof/threads", serveThreads);
  server.Handle("GET", "/debug/prof/mutex", serveMutex);
  server.HandlePrefix("GET", kPrefix, serveIndex);
  server.HandlePrefix("POST", kPrefix, serveIndex);
}

http::HttpServerOptions ProfilingServerOptions(std::string host, long long port) {
  http::HttpServerOptions o;
  o.host = std::move(host);
  o.port = port;
  o.maxInFlight = kWorkers;
  o.maxConnections = kMaxConnections;
  o.idleTimeout = std::chrono::seconds(kReadTimeoutSec);
  o.readTimeout = std::chrono::seconds(kReadTimeoutSec);
  o.requestTimeout = std::chrono::seconds(kReadTimeoutSec);
  // Must stay the same constant that durationParam checks against, or a permitted profile could
  // outlast the time allowed for its reply.
  o.writeTimeout = std::chrono::seconds(kWriteTimeoutSec);
  o.maxBodyBytes = kMaxBody;
  o.threadName = "pprof";
  return o;
}

PprofServer::PprofServer(std::string host, long long port) : host_(std::move(host)), port_(port) {}

PprofServer::~PprofServer() { Stop(); }

Status PprofServer::Start() {
  // Starting a running server again does nothing and reports success.
  if (server_) return {};
  log::L().Info("Starting pprof HTTP server " + host_ + ":" + std::to_string(port_));
  auto server = std::make_unique<http::HttpServer>(ProfilingServerOptions(host_, port_));
  RegisterProfilingRoutes(*server);
  if (auto ok = server->Start(); !ok) {
    log::L().Error("PProf HTTP Start Failed. " + ok.error().Text() + " ");
    return ok;
  }
  // Stored only after a successful start. On failure the local server is destroyed and server_
  // stays empty, so Port gives 0 and Start can be tried again.
  server_ = std::move(server);
  return {};
}

void PprofServer::Stop() {
  if (!server_) return;
  server_->Stop();
  // Clearing the pointer makes a second Stop, such as the one from the destructor, do nothing and
  // lets Start build a new server.
  server_.reset();
}

int PprofServer::Port() const { return server_ ? server_->Port() : 0; }

}  // namespace ordanix::shell
