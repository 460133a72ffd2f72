// KillProcess against real child processes: the signal reaches the one process
// asked for, and refused pid texts signal nothing.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/systemdctl.h"

namespace ordanix::host {
namespace {

using namespace std::chrono_literals;

pid_t Spawn(const char* program, bool ownGroup = false) {
  pid_t pid = fork();
  if (pid == 0) {
    if (ownGroup) setpgid(0, 0);
    execl(program, program, "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (ownGroup && pid > 0) setpgid(pid, pid);
  return pid;
}

// The raw wait status, or -1 when the child has not ended within the bound (it
// is then killed and reaped so that nothing outlives the test).
int WaitEnd(pid_t pid, std::chrono::seconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  int raw = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return raw;
    if (r < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &raw, 0);
  return -1;
}

char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

TEST(KillProcess, SignalsTheChildWithTermOrKill) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "force" : "terminate");
    pid_t child = Spawn("/bin/sleep");
    ASSERT_GT(child, 0);
    auto st = KillProcess(std::to_string(child), force);
    EXPECT_TRUE(st) << st.error().Text();
    int raw = WaitEnd(child);
    ASSERT_NE(raw, -1) << "child not signalled";
    ASSERT_TRUE(WIFSIGNALED(raw));
    EXPECT_EQ(WTERMSIG(raw), force ? SIGKILL : SIGTERM);
  }
}

TEST(KillProcess, ExitedProcessesAreErrors) {
  // Reaped: the pid names nothing.
  pid_t gone = Spawn("/bin/true");
  ASSERT_GT(gone, 0);
  int raw = WaitEnd(gone);
  ASSERT_TRUE(WIFEXITED(raw));
  auto st = KillProcess(std::to_string(gone), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kNotFound) << st.error().Text();

  // Exited, not yet reaped: still holds its pid, but is not a live process.
  pid_t zombie = Spawn("/bin/true");
  ASSERT_GT(zombie, 0);
  for (int i = 0; i < 2000 && StateOf(zombie) != 'Z'; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(StateOf(zombie), 'Z');
  st = KillProcess(std::to_string(zombie), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kNotFound) << st.error().Text();
  raw = WaitEnd(zombie);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
}

// Runs `body` in a forked child (so that a faulty kill of this process or of
// one of its threads ends only the child) and returns what it reports.
std::string InChild(const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(p[0]);
    std::string text = body();
    (void)!write(p[1], text.data(), text.size());  // a lost report fails the test empty
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof(buf))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int raw = WaitEnd(child);
  if (raw == -1 || !WIFEXITED(raw)) out += " (child did not exit normally)";
  return out;
}

TEST(KillProcess, RefusesThisProcessAndItsThreads) {
  // The caller's own pid, and one of its other threads (kill() of a thread id
  // signals the whole process).
  std::string report = InChild([]() -> std::string {
    auto st = KillProcess(std::to_string(getpid()), true);
    if (st) return "own pid accepted";
    std::string out = st.error().Text();
    pid_t tid = 0;
    std::atomic<bool> started{false}, done{false};
    std::thread worker([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      started = true;
      while (!done) std::this_thread::sleep_for(1ms);
    });
    while (!started) std::this_thread::yield();
    st = KillProcess("+" + std::to_string(tid), false);
    done = true;
    worker.join();
    if (st) return out + "\nown thread accepted";
    if (st.error().Kind() != ErrorKind::kInvalidInput) out += "\nwrong kind:";
    return out + "\n" + st.error().Text();
  });
  EXPECT_THAT(report, testing::MatchesRegex("refusing to signal process [0-9]+: it is this daemon\n"
                                            "refusing to signal process [0-9]+: it is a thread of this daemon"));
}

TEST(KillProcess, ThreadOfAnotherProcessDoesNotExist) {
  // A thread id names a thread, not a process: the same answer as a missing pid.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread worker([&] {
      pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
      (void)!write(p[1], &tid, sizeof(tid));
      pause();
    });
    worker.join();
    _exit(0);
  }
  close(p[1]);
  pid_t tid = 0;
  ASSERT_EQ(read(p[0], &tid, sizeof(tid)), static_cast<ssize_t>(sizeof(tid)));
  close(p[0]);
  auto st = KillProcess(std::to_string(tid), false);
  const bool alive = waitpid(child, nullptr, WNOHANG) == 0;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kNotFound);
  EXPECT_EQ(st.error().Text(), "process " + std::to_string(tid) + " does not exist");
  EXPECT_TRUE(alive) << "the thread's process was signalled";
}

TEST(KillProcess, LeadingPlusIsPartOfTheNumber) {
  pid_t child = Spawn("/bin/sleep");
  ASSERT_GT(child, 0);
  auto st = KillProcess("+" + std::to_string(child), true);
  EXPECT_TRUE(st) << st.error().Text();
  int raw = WaitEnd(child);
  ASSERT_NE(raw, -1) << "child not signalled";
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
}

// Runs `body` as the first process of a new pid namespace with its own /proc, so
// that a faulty kill(-1, ...) or a group signal reaches only the namespace's
// processes. Returns what the body reports; "SKIP: ..." when no namespace can be made.
std::string InPidNamespace(const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t outer = fork();
  if (outer < 0) return "fork failed";
  if (outer == 0) {
    close(p[0]);
    auto report = [&](const std::string& text) {
      (void)!write(p[1], text.data(), text.size());  // nothing to do about a lost report: the test then fails empty
    };
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) {
      report("SKIP: cannot make a pid namespace: " + std::string(strerror(errno)));
      _exit(0);
    }
    pid_t init = fork();
    if (init == 0) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        report("SKIP: cannot mount /proc in the namespace: " + std::string(strerror(errno)));
        _exit(0);
      }
      report(body());
      _exit(0);
    }
    int raw;
    waitpid(init, &raw, 0);
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof(buf))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int raw;
  waitpid(outer, &raw, 0);
  return out;
}

TEST(KillProcess, RefusedPidTextsSignalNothing) {
  std::string report = InPidNamespace([]() -> std::string {
    pid_t sentinel = Spawn("/bin/sleep", true);
    if (sentinel <= 0) return "cannot start the sentinel";
    std::ifstream in("/proc/sys/kernel/pid_max");
    int64_t pidMax = 0;
    in >> pidMax;
    if (pidMax <= 0) return "cannot read pid_max";
    const std::string s = std::to_string(sentinel);
    const std::vector<std::string> texts = {
        "0", "-1", "-" + s,                         // every process, process groups
        "4294967295", "4294967294",                 // -1 and -2 once narrowed to 32 bits
        std::to_string((int64_t{1} << 32) + sentinel),  // the sentinel once narrowed
        "18446744073709551615", "99999999999999999999", std::to_string(pidMax + 1),
        "", "abc", " " + s, s + " ", "+", "++" + s, "+-" + s, "+ " + s, s + "abc", "0x" + s, s + ".0", "--" + s};
    std::string failures;
    for (const auto& text : texts) {
      auto st = KillProcess(text, true);
      if (st) failures += "accepted \"" + text + "\"\n";
      else if (st.error().Kind() != ErrorKind::kInvalidInput)
        failures += "\"" + text + "\": wrong kind: " + st.error().Text() + "\n";
      int raw;
      if (waitpid(sentinel, &raw, WNOHANG) != 0) return failures + "sentinel signalled by \"" + text + "\"\n";
    }
    // The namespace's init (this body): a kill "succeeds" though the kernel drops it.
    if (auto st = KillProcess("1", true); st) failures += "accepted \"1\"\n";
    else if (st.error().Text() != "refusing to signal process 1: it is the init process")
      failures += "\"1\": " + st.error().Text() + "\n";
    // The control: the same sentinel, asked for, is killed.
    auto st = KillProcess(s, true);
    if (!st) return failures + "sentinel not killed: " + st.error().Text() + "\n";
    int raw = WaitEnd(sentinel);
    if (raw == -1 || !WIFSIGNALED(raw) || WTERMSIG(raw) != SIGKILL) failures += "sentinel did not die of SIGKILL\n";
    return failures.empty() ? "OK" : failures;
  });
  if (report.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "OK");
}

}  // namespace
}  // namespace ordanix::host
