// The thread-stack walker. A request names one thread at a time: the collector
// queues a signal carrying a generation number to that thread, the thread's
// handler claims the generation, walks its own stack into a shared buffer and
// posts a semaphore. A handler that comes too late finds another generation and
// does nothing, so a slow thread never writes into a later request's buffer.
#include "ordanix/stacks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#if defined(ORDANIX_UNWIND)
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#else
#include <execinfo.h>
#endif

namespace ordanix::shell {
namespace {

constexpr int kMaxFrames = 64;
constexpr int kHandlerFrames = 8;  // room for the handler's own frames, dropped afterwards
constexpr std::uint64_t kClaimed = 1;

std::atomic<std::uint64_t> g_want{0};  // generation << 1 of the open request, | kClaimed once taken
// Written by the handler, read by the collector after g_published carries the
// request's generation (atomics: lock-free, so safe in a handler).
std::atomic<std::uintptr_t> g_pcs[kMaxFrames];
std::atomic<int> g_count{0};
std::atomic<std::uint64_t> g_published{0};
sem_t g_done;

std::mutex g_walkMu;  // one walk at a time; guards the fields below
std::uint64_t g_generation = 0;
bool g_broken = false;  // a claimed handler never finished: the buffer may still be written

// Walks the calling thread's stack. From a signal handler, frames up to and
// including the signal trampoline are dropped, so the interrupted code comes first.
__attribute__((noinline)) int walkHere(std::uintptr_t* out, int max, bool fromSignal) {
  std::uintptr_t all[kMaxFrames + kHandlerFrames];
  int n = 0;
  int first = 0;
#if defined(ORDANIX_UNWIND)
  unw_context_t uc;
  unw_cursor_t cursor;
  if (unw_getcontext(&uc) != 0 || unw_init_local(&cursor, &uc) != 0) return 0;
  bool seenSignalFrame = false;
  do {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0) break;
    all[n++] = static_cast<std::uintptr_t>(ip);
    if (fromSignal && !seenSignalFrame && unw_is_signal_frame(&cursor) > 0) {
      seenSignalFrame = true;
      first = n;
    }
  } while (n < kMaxFrames + kHandlerFrames && unw_step(&cursor) > 0);
#else
  void* raw[kMaxFrames + kHandlerFrames];
  n = backtrace(raw, kMaxFrames + kHandlerFrames);
  for (int i = 0; i < n; ++i) all[i] = reinterpret_cast<std::uintptr_t>(raw[i]);
  first = fromSignal ? 3 : 1;  // this function, then the handler and the signal trampoline
  if (first > n) first = n;
#endif
  int count = 0;
  for (int i = first; i < n && count < max; ++i) out[count++] = all[i];
  return count;
}

void onStackSignal(int, siginfo_t* info, void*) {
  int savedErrno = errno;
  auto gen = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr));
  std::uint64_t expected = gen;
  if (gen != 0 && info->si_code == SI_QUEUE && g_want.compare_exchange_strong(expected, gen | kClaimed)) {
    std::uintptr_t pcs[kMaxFrames];
    int n = walkHere(pcs, kMaxFrames, true);
    for (int i = 0; i < n; ++i) g_pcs[i].store(pcs[i], std::memory_order_relaxed);
    g_count.store(n, std::memory_order_relaxed);
    g_published.store(gen, std::memory_order_release);
    sem_post(&g_done);
  }
  errno = savedErrno;
}

Status initOnce() {
  static Status status = [] () -> Status {
    if (sem_init(&g_done, 0, 0) != 0) return Fail(std::string("stack walker: sem_init: ") + std::strerror(errno));
#if defined(ORDANIX_UNWIND)
    // The global cache takes a lock; a thread interrupted while holding it would
    // deadlock in its own handler.
    unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);
#else
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, not inside a handler
#endif
    struct sigaction sa{};
    sa.sa_sigaction = onStackSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    if (sigaction(StackSignal(), &sa, nullptr) != 0)
      return Fail(std::string("stack walker: sigaction: ") + std::strerror(errno));
    return {};
  }();
  return status;
}

bool waitDone(std::chrono::milliseconds limit) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  auto ns = static_cast<long long>(deadline.tv_nsec) + std::chrono::nanoseconds(limit).count();
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
  for (;;) {
    if (sem_clockwait(&g_done, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A thread that blocks the signal would only let the wait run out.
bool blocksStackSignal(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/status", tid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> (StackSignal() - 1)) & 1ULL;
  }
  return false;
}

// Under g_walkMu.
void walkThread(ThreadStack& st, std::chrono::milliseconds limit) {
  if (blocksStackSignal(st.tid)) {
    st.missing = "the thread blocks the walker's signal";
    return;
  }
  std::uint64_t gen = (++g_generation) << 1;
  g_want.store(gen);
  siginfo_t si{};
  si.si_signo = StackSignal();
  si.si_code = SI_QUEUE;
  si.si_pid = getpid();
  si.si_uid = getuid();
  si.si_value.sival_ptr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(gen));
  if (syscall(SYS_rt_tgsigqueueinfo, getpid(), st.tid, StackSignal(), &si) != 0) {
    st.missing = "the thread has ended";
    g_want.store(0);
    return;
  }
  if (!waitDone(limit)) {
    std::uint64_t expected = gen;
    if (g_want.compare_exchange_strong(expected, 0)) {  // a late handler will see 0
      st.missing = "the thread did not answer the walker's signal";
      return;
    }
    // Claimed but not finished yet: it is walking, give it a little longer.
    if (!waitDone(std::chrono::seconds(2))) {
      st.missing = "the thread never finished its walk";
      g_broken = true;
      return;
    }
  }
  if (g_published.load(std::memory_order_acquire) != gen) {
    st.missing = "the walk of this thread was not published";
    g_want.store(0);
    return;
  }
  int n = g_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) st.pcs.push_back(g_pcs[i].load(std::memory_order_relaxed));
  st.answered = true;
  g_want.store(0);
}

std::string threadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

}  // namespace

int StackSignal() { return SIGRTMIN + 5; }

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  closedir(dir);
  return ids;
}

Result<std::vector<ThreadStack>> CollectThreadStacks(const std::vector<pid_t>& only, std::chrono::milliseconds perThread) {
  if (auto ok = initOnce(); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(g_walkMu);
  if (g_broken) return Fail("stack walker: a thread never finished its walk; walking is off until restart");

  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::vector<ThreadStack> stacks;
  for (pid_t tid : only.empty() ? ThreadIds() : only) {
    ThreadStack st;
    st.tid = tid;
    st.name = threadName(tid);
    if (tid == self) {
      std::uintptr_t pcs[kMaxFrames];
      int n = walkHere(pcs, kMaxFrames, false);
      st.pcs.assign(pcs, pcs + n);
      st.answered = true;
    } else {
      walkThread(st, perThread);
      if (g_broken) return Fail("stack walker: thread " + std::to_string(tid) + " never finished its walk");
    }
    stacks.push_back(std::move(st));
  }
  return stacks;
}

std::string SymbolName(std::uintptr_t pc, bool returnAddress) {
  std::uintptr_t at = returnAddress && pc > 0 ? pc - 1 : pc;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(at), &info) == 0) return "";
  if (info.dli_sname && info.dli_saddr) {
    return fmt::format("{}+{:#x}", demangled(info.dli_sname), pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
  }
  return "";
}

std::string FunctionName(std::uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || !info.dli_sname) return "";
  return demangled(info.dli_sname);
}

std::string FormatStack(const ThreadStack& stack) {
  std::string out = fmt::format("thread {} \"{}\":\n", stack.tid, stack.name);
  if (!stack.answered) {
    out += "  (no stack: " + (stack.missing.empty() ? std::string("unknown") : stack.missing) + ")\n";
    return out;
  }
  for (std::size_t i = 0; i < stack.pcs.size(); ++i) {
    std::uintptr_t pc = stack.pcs[i];
    std::string name = SymbolName(pc, i > 0);
    if (name.empty()) {
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(i > 0 ? pc - 1 : pc), &info) != 0 && info.dli_fname) {
        name = fmt::format("[{}+{:#x}]", info.dli_fname, pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
      } else {
        name = "?";
      }
    }
    out += fmt::format("  #{:<2} {:#018x} {}\n", i, pc, name);
  }
  return out;
}

}  // namespace ordanix::shell
