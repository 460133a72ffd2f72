// The profiling endpoint: routes, their handlers and the listener.
#include "ordanix/pprof.h"

#include <httplib.h>
#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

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

constexpr const char* kPrefix = "/debug/prof/";
constexpr int kReadTimeoutSec = 15;
constexpr int kWriteTimeoutSec = 120;
constexpr std::size_t kMaxBody = 1 << 20;

struct Route {
  const char* name;
  const char* about;
};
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

void sendText(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

[[maybe_unused]] void sendBinary(httplib::Response& res, std::string body, const char* name) {
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  res.set_content(std::move(body), "application/octet-stream");
}

// ?seconds=N as a duration: a missing or non-positive value takes the default;
// a duration the write time-out cannot cover is refused.
std::optional<int> durationParam(const httplib::Request& req, httplib::Response& res, int fallback) {
  int seconds = fallback;
  if (req.has_param("seconds")) {
    char* end = nullptr;
    std::string v = req.get_param_value("seconds");
    long n = std::strtol(v.c_str(), &end, 10);
    if (end != v.c_str() && *end == '\0' && n > 0 && n < 1000000) seconds = static_cast<int>(n);
  }
  if (seconds >= kWriteTimeoutSec) {
    sendText(res, 400, "profile duration exceeds server's WriteTimeout\n");
    return std::nullopt;
  }
  return seconds;
}

void serveIndex(const httplib::Request&, httplib::Response& res) {
  std::string body =
      "<html>\n<head><title>/debug/prof/</title></head>\n<body>\n/debug/prof/<br>\n<p>Routes:</p>\n<table>\n";
  for (const auto& r : kRoutes)
    body += fmt::format("<tr><td><a href=\"/debug/prof/{0}\">{0}</a></td><td>{1}</td></tr>\n", r.name, r.about);
  body += "</table>\n</body>\n</html>\n";
  res.status = 200;
  res.set_content(std::move(body), "text/html; charset=utf-8");
}

void serveCmdline(const httplib::Request&, httplib::Response& res) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  sendText(res, 200, std::move(text));
}

void serveSymbol(const httplib::Request& req, httplib::Response& res) {
  std::string words;
  if (req.method == "POST") {
    words = req.body;
  } else if (auto q = req.target.find('?'); q != std::string::npos) {
    words = req.target.substr(q + 1);
  }
  // pprof only asks whether the count is zero (no symbols) or not.
  std::string out = "num_symbols: 1\n";
  std::size_t start = 0;
  while (start <= words.size() && !words.empty()) {
    std::size_t plus = words.find('+', start);
    std::string word = words.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    char* end = nullptr;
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

void serveThreads(const httplib::Request&, httplib::Response& res) {
  auto stacks = CollectThreadStacks();
  if (!stacks) {
    sendText(res, 500, stacks.error().Text() + "\n");
    return;
  }
  std::string out = fmt::format("threads: {}\n", stacks->size());
  for (const auto& st : *stacks) out += "\n" + FormatStack(st);
  sendText(res, 200, std::move(out));
}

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
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('(');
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
  s.utime = std::atoll(f[11].c_str());
  s.stime = std::atoll(f[12].c_str());
  s.cpu = std::atoi(f[36].c_str());
  return s;
}

void serveTrace(const httplib::Request& req, httplib::Response& res) {
  auto seconds = durationParam(req, res, 1);
  if (!seconds) return;
  constexpr auto kEvery = std::chrono::milliseconds(10);
  std::string out = fmt::format(
      "# scheduling trace of pid {}: {} s, sampled every {} ms, one line per change\n"
      "# ms tid state utime stime cpu name   (times in clock ticks of {} Hz; state as in proc(5), X: ended)\n",
      getpid(), *seconds, kEvery.count(), sysconf(_SC_CLK_TCK));
  std::map<pid_t, TaskSample> last;
  auto begin = std::chrono::steady_clock::now();
  auto until = begin + std::chrono::seconds(*seconds);
  for (auto now = begin; now < until; now = std::chrono::steady_clock::now()) {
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
    for (const auto& [tid, s] : last)
      if (!seen.count(tid)) out += fmt::format("{} {} X {} {} {} {}\n", ms, tid, s.utime, s.stime, s.cpu, s.name);
    last = std::move(seen);
    std::this_thread::sleep_for(kEvery);
  }
  sendText(res, 200, std::move(out));
}

// Threads inside a futex wait: "<nr> <arg0> <arg1> ..." in /proc/self/task/<tid>/syscall.
void serveMutex(const httplib::Request&, httplib::Response& res) {
  std::map<unsigned long long, std::vector<pid_t>> waiters;
  for (pid_t tid : ThreadIds()) {
    std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
    long nr = -1;
    std::string word, op;
    if (!(in >> nr >> word >> op) || nr != SYS_futex) continue;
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

void serveProfile(const httplib::Request& req, httplib::Response& res) {
  auto seconds = durationParam(req, res, 30);
  if (!seconds) return;
  std::unique_lock lock(g_cpuProfileMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    sendText(res, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  char dirTemplate[] = "/tmp/ordanix-prof-XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    sendText(res, 500, fmt::format("Could not enable CPU profiling: {}\n", std::strerror(errno)));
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
  std::this_thread::sleep_for(std::chrono::seconds(*seconds));
  ProfilerStop();
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  sendBinary(res, std::move(data), "profile");
}

// tcmalloc is not linked in (loading it costs every start, --version included);
// the daemon runs on it when started with LD_PRELOAD naming libtcmalloc. Its
// extension object is then found by name; its methods are virtual, so calling
// them needs no link-time symbol.
MallocExtension* tcmalloc() {
  using Instance = MallocExtension* (*)();
  static Instance instance = reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance ? instance() : nullptr;
}

bool tcmallocActive() {
  size_t v = 0;
  MallocExtension* ext = tcmalloc();
  return ext && ext->GetNumericProperty("generic.current_allocated_bytes", &v);
}

void serveHeap(const httplib::Request&, httplib::Response& res) {
  const char* param = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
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

void serveAllocs(const httplib::Request&, httplib::Response& res) {
  if (!tcmallocActive()) {
    sendText(res, 503,
             "allocation records are off: this program does not run on tcmalloc (start it with "
             "LD_PRELOAD=libtcmalloc.so.4)\n");
    return;
  }
  std::string out;
  tcmalloc()->GetHeapGrowthStacks(&out);
  sendBinary(res, std::move(out), "allocs");
}
#else
void notBuiltIn(const httplib::Request&, httplib::Response& res) {
  sendText(res, 501, "this build of ordanix has no profiler (built without gperftools)\n");
}
void serveProfile(const httplib::Request& q, httplib::Response& r) { notBuiltIn(q, r); }
void serveHeap(const httplib::Request& q, httplib::Response& r) { notBuiltIn(q, r); }
void serveAllocs(const httplib::Request& q, httplib::Response& r) { notBuiltIn(q, r); }
#endif

// Binds a socket of our own first: the library reports only that binding failed,
// and the log line should say why.
Status probeListen(const std::string& host, long long port, const std::string& addr) {
  if (port < 0 || port > 65535) return Fail(fmt::format("listen tcp {}: address {}: invalid port", addr, port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return Fail(fmt::format("listen tcp {}: socket: {}", addr, std::strerror(errno)));
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  rc = bind(fd, found->ai_addr, found->ai_addrlen);
  int err = errno;
  close(fd);
  if (rc != 0) return Fail(fmt::format("listen tcp {}: bind: {}", addr, std::strerror(err)));
  return {};
}

}  // namespace

void RegisterProfilingRoutes(httplib::Server& server) {
  server.Get("/debug/prof", [](const httplib::Request&, httplib::Response& res) { res.set_redirect(kPrefix, 301); });
  server.Get("/debug/prof/cmdline", serveCmdline);
  server.Get("/debug/prof/profile", serveProfile);
  server.Get("/debug/prof/symbol", serveSymbol);
  server.Post("/debug/prof/symbol", serveSymbol);
  server.Get("/debug/prof/trace", serveTrace);
  server.Get("/debug/prof/allocs", serveAllocs);
  server.Get("/debug/prof/heap", serveHeap);
  server.Get("/debug/prof/threads", serveThreads);
  server.Get("/debug/prof/mutex", serveMutex);
  server.Get("/debug/prof/.*", serveIndex);
  server.Post("/debug/prof/.*", serveIndex);
}

Status ServeProfiling(httplib::Server& server, const std::string& host, long long port) {
  std::string addr = host + ":" + std::to_string(port);
  if (auto ok = probeListen(host, port, addr); !ok) return ok;
  // The library's default adds SO_REUSEPORT, which would let a second process
  // share the port; plain SO_REUSEADDR only allows a quick restart.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_read_timeout(kReadTimeoutSec, 0);
  server.set_write_timeout(kWriteTimeoutSec, 0);
  server.set_payload_max_length(kMaxBody);
  if (!server.bind_to_port(host, static_cast<int>(port)))
    return Fail(fmt::format("listen tcp {}: bind failed", addr));
  if (!server.listen_after_bind()) return Fail(fmt::format("serve {}: the server stopped", addr));
  return {};
}

void runPprof() {
  auto cfg = config::Cfg();
  std::string host = cfg->Pprof.IP;
  long long port = cfg->Pprof.Port;
  std::thread([host, port] {
    pthread_setname_np(pthread_self(), "pprof");
    // The library writes with send(2) without MSG_NOSIGNAL: a client that goes
    // away must not end the daemon. The pool threads inherit this mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::string addr = host + ":" + std::to_string(port);
    log::L().Info("Starting pprof HTTP server " + addr);
    httplib::Server server;
    RegisterProfilingRoutes(server);
    if (auto ok = ServeProfiling(server, host, port); !ok)
      log::L().Error("PProf HTTP Start Failed. " + ok.error().Text() + " ");
  }).detach();
}

}  // namespace ordanix::shell
