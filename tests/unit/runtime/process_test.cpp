// Spawning real programs: arguments, environment, streams, descriptors, waits, reaping.
#include "runtime/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/runtime_counts.h"

namespace ordanix::runtime {
namespace {

using namespace std::chrono_literals;
using ordanix::testing::FdCount;

// Runs argv to its end with both streams captured. Without `env` the option stays unset, which is
// not the same as an empty list: that one gives the child an empty environment. The 60 s default
// bounds a child that hangs.
Result<RunOutput> Capture(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt,
                          const Ctx& ctx = Ctx::WithTimeout(60s)) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.out = o.err = Stream::kCapture;
  return RunCapture(o, ctx);
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so ESRCH
// comes only after the child was waited for, not merely killed.
bool Reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Spawn, ArgumentsReachTheChildAsTheyAre) {
  // printf repeats its format for each argument left, so five arguments give five bracketed lines,
  // the last one empty. A shell on the way would have expanded $HOME and *, and dropped the empty
  // argument.
  std::vector<std::string> args = {"/usr/bin/printf", "[%s]\n", "two words", "it's \"quoted\"", "$HOME", "*", ""};
  auto r = Capture(args);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "[two words]\n[it's \"quoted\"]\n[$HOME]\n[*]\n[]\n");
  EXPECT_TRUE(r->status.Ok());
}

TEST(Spawn, ExitStatusesAndSignals) {
  // A child ended by a signal has code -1 and the signal's number; one that exits has signal 0.
  // Ok() therefore follows from code == 0 alone.
  struct Case {
    const char* script;
    int code, signal;
    const char* describe;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal 15"},
      {"kill -KILL $$", -1, SIGKILL, "signal 9"},
  };
  for (const auto& c : cases) {
    // `$$` is the shell's own pid, so the shell that was spawned dies of the signal itself and the
    // status shows it directly, not as an exit code of 128 plus the signal.
    auto r = Capture({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->status.Describe(), c.describe);
    EXPECT_EQ(r->status.Ok(), c.code == 0);
  }
}

TEST(Spawn, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
  // 4 MiB on each stream, written alternately: a reader of one pipe at a time would
  // leave the child blocked on the other.
  auto r = Capture({"/bin/sh", "-c",
                    "i=0; while [ $i -lt 4 ]; do head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; "
                    "i=$((i+1)); done"});
  ASSERT_TRUE(r) << r.error().Text();
  // Four rounds of 1048576 bytes make 4194304, which is 4 << 20, far more than a pipe holds.
  EXPECT_EQ(r->out.size(), 4u << 20);
  EXPECT_EQ(r->err.size(), 4u << 20);

  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "head -c 100000 /dev/zero; echo tail >&2"};
  o.out = Stream::kCapture;
  o.errToOut = true;
  // 1000 of 100000 bytes are kept, but the rest must still be read: if reading ended at the limit,
  // head would block on the full pipe or die of SIGPIPE.
  o.captureLimit = 1000;
  auto limited = RunCapture(o, Ctx::WithTimeout(60s));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->out.size(), 1000u) << "output beyond the limit is read and dropped";
  EXPECT_TRUE(limited->status.Ok());
}

TEST(Spawn, MergedStreamsKeepTheirOrder) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"};
  o.out = Stream::kCapture;
  // Both streams share one pipe, so the bytes lie in it in the order they were written. With a
  // pipe for each stream that order would be lost. `err` then stays empty.
  o.errToOut = true;
  auto r = RunCapture(o, Ctx::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");
}

TEST(Spawn, EnvironmentIsExactlyTheList) {
  auto r = Capture({"/usr/bin/env"}, std::vector<std::string>{"A=1", "B=two words"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "A=1\nB=two words\n");
  // A list that is given but empty means no variables at all. env is named by its full path, so
  // the child needs no PATH to be found.
  auto empty = Capture({"/usr/bin/env"}, std::vector<std::string>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");

  // A borrowed list is used as it is, in place of `env`.
  const std::vector<std::string> shared = {"C=3", "D=four"};
  SpawnOptions o;
  o.argv = {"/usr/bin/env"};
  o.env = std::vector<std::string>{"A=1"};
  // Only the pointer is kept, so `shared` has to outlive the run. `env` is set as well to show
  // which wins: A=1 does not appear in the output.
  o.envRef = &shared;
  o.out = Stream::kCapture;
  auto borrowed = RunCapture(o, Ctx::WithTimeout(60s));
  ASSERT_TRUE(borrowed) << borrowed.error().Text();
  EXPECT_EQ(borrowed->out, "C=3\nD=four\n");
}

// The entry kept stays at its own place, so A=1 B=2 A=3 B=4 A=5 becomes B=4 A=5. Names are
// compared up to the equals sign: A and AB differ, and an A with an empty value still replaces
// A=1.
TEST(NormalizeEnv, KeepsTheLastEntryOfEachName) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"PATH=/usr/bin", "HOME=/root", "PATH=/opt/php/bin:/usr/bin"}, {"HOME=/root", "PATH=/opt/php/bin:/usr/bin"}},
      {{"A=1", "B=2", "A=3", "B=4", "A=5"}, {"B=4", "A=5"}},
      {{"A=1", "AB=2", "A="}, {"AB=2", "A="}},
      {{"X=1"}, {"X=1"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeEnv(c.in), c.want);

  // Why it matters: getenv in the child returns the first of repeated names.
  std::vector<std::string> env = {"TZ=UTC", "TZ=Asia/Tokyo"};
  // Second 0 of the epoch is hour 00 in UTC and 09 in Tokyo, nine hours ahead, so the hour printed
  // tells which TZ entry the child used.
  auto raw = Capture({"/bin/date", "-d", "@0", "+%H"}, env);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->out, "00\n");
  auto fixed = Capture({"/bin/date", "-d", "@0", "+%H"}, NormalizeEnv(env));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->out, "09\n");
}

TEST(Spawn, WorkingDirectoryAndStartFailures) {
  ordanix::testing::TempDir dir;
  SpawnOptions o;
  o.argv = {"/bin/pwd"};
  o.cwd = dir.Path();
  o.out = Stream::kCapture;
  auto r = RunCapture(o, Ctx::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, dir.Path() + "\n");

  // `text` is the whole message with argv[0] in it, `cause` the bare errno text beneath. A missing
  // working directory is also reported under the program's name, although /bin/pwd itself exists.
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    bool searchPath;
    std::string text, cause;
    ErrorKind kind;
  } cases[] = {
      {{"/no/such/program"}, "", false, "spawn /no/such/program: No such file or directory",
       "No such file or directory", ErrorKind::kNotFound},
      {{"no-such-program-here"}, "", true, "spawn no-such-program-here: No such file or directory",
       "No such file or directory", ErrorKind::kNotFound},
      {{"/bin/pwd"}, "/no/such/dir", false, "spawn /bin/pwd: No such file or directory", "No such file or directory",
       ErrorKind::kNotFound},
      {{dir / "data"}, "", false, "spawn " + dir / "data" + ": Permission denied", "Permission denied",
       ErrorKind::kInternal},
  };
  // Mode 0644 has no execute bit, so running the file gives EACCES even for root. That maps to
  // kInternal, while ENOENT maps to kNotFound.
  ordanix::testing::WriteFile(dir / "data", "not a program", 0644);
  // Counted after the successful run above, so a difference at the end can come only from the
  // failed spawns.
  int fds = FdCount();
  for (const auto& c : cases) {
    SpawnOptions bad;
    bad.argv = c.argv;
    bad.cwd = c.cwd;
    bad.searchPath = c.searchPath;
    bad.out = Stream::kCapture;
    auto p = Spawn(bad);
    ASSERT_FALSE(p) << c.argv[0];
    EXPECT_EQ(p.error().Text(), c.text);
    // An ASSERT, as the next line dereferences the cause.
    ASSERT_NE(p.error().Cause(), nullptr);
    EXPECT_EQ(p.error().Cause()->Text(), c.cause);
    EXPECT_EQ(p.error().Kind(), c.kind) << c.text;
  }
  EXPECT_EQ(FdCount(), fds) << "a failed spawn left a pipe open";
  // An empty argv names no program and is an error as well.
  EXPECT_FALSE(Spawn(SpawnOptions{}));
}

TEST(Spawn, SearchesTheDaemonsPath) {
  SpawnOptions o;
  o.argv = {"printf", "found"};
  o.searchPath = true;
  o.out = Stream::kCapture;
  auto r = RunCapture(o, Ctx::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "found");

  // A directory whose entry may not be run is passed over; if nothing else runs,
  // the denial is the error.
  ordanix::testing::TempDir dir;
  std::filesystem::create_directories(dir / "denied");
  std::filesystem::create_directories(dir / "runs");
  ordanix::testing::WriteFile(dir / "denied/tool", "#!/bin/sh\necho denied\n", 0644);
  ordanix::testing::WriteFile(dir / "runs/tool", "#!/bin/sh\necho runs\n", 0755);
  // Copied into a string because setenv may replace the storage that getenv points to.
  const std::string saved = ::getenv("PATH");
  // An empty `error` means the run succeeds with `out`. In the second case the last directory has
  // no such file, yet the denial met before it is what gets reported.
  struct Case {
    std::string path, out, error;
  } cases[] = {
      {dir / "none" + ":" + dir / "denied" + ":" + dir / "runs", "runs\n", ""},
      {dir / "denied" + ":" + dir / "none", "", "spawn tool: Permission denied"},
      {dir / "none", "", "spawn tool: No such file or directory"},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    o.argv = {"tool"};
    // PATH belongs to the whole process, so it is put back right after the run, before an ASSERT
    // can leave the test and hand the changed value to later ones.
    auto run = RunCapture(o, Ctx::WithTimeout(60s));
    ::setenv("PATH", saved.c_str(), 1);
    if (c.error.empty()) {
      ASSERT_TRUE(run) << c.path << ": " << run.error().Text();
      EXPECT_EQ(run->out, c.out);
    } else {
      ASSERT_FALSE(run) << c.path;
      EXPECT_EQ(run.error().Text(), c.error);
    }
  }
}

TEST(Spawn, ChildSeesOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // A copy at 100, far above the others, shows that closing does not stop at a low number or at
  // the first gap. dup2 leaves close-on-exec off on the copy.
  int high = ::dup2(leaky, 100);
  ASSERT_EQ(high, 100);
  // ls opens the directory it lists as 3.
  auto r = Capture({"/bin/ls", "/proc/self/fd"});
  ::close(leaky);
  ::close(high);
  ASSERT_TRUE(r) << r.error().Text();
  // ls takes the lowest free number for its directory. That it gets 3 shows that nothing above
  // standard error was inherited.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(Spawn, StandardStreamsOnDevNullOrAPipe) {
  // stdin on /dev/null: cat ends at once with nothing.
  auto nothing = Capture({"/bin/cat"});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->out, "");

  SpawnOptions o;
  // tr reads until end of file, so readlink runs only once the writing end of the pipe is closed.
  // It then names what standard error is when `err` is not set.
  o.argv = {"/bin/sh", "-c", "tr a-z A-Z; readlink /proc/self/fd/2"};
  o.in = Stream::kPipe;
  o.out = Stream::kCapture;
  auto p = Spawn(o);
  ASSERT_TRUE(p) << p.error().Text();
  // TakeIn hands the descriptor to the caller, who must close it before Wait: as long as it is
  // open, tr sees no end of input and the child does not finish.
  int in = p->TakeIn();
  ASSERT_GE(in, 0);
  ASSERT_EQ(::write(in, "hello\n", 6), 6);
  ::close(in);
  auto st = p->Wait(Ctx::WithTimeout(60s));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Ok());
  EXPECT_EQ(p->Out(), "HELLO\n/dev/null\n");  // standard error on /dev/null
}

TEST(Process, WaitWithinADeadlineOrAStopKillsAndReaps) {
  auto p = Spawn({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(p);
  pid_t pid = p->Pid();
  auto t0 = std::chrono::steady_clock::now();
  auto st = p->Wait(Ctx::WithTimeout(200ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(st.error().Text(), "/bin/sleep killed: context deadline exceeded");
  // Well under the 30 s of the sleep, so the child was killed and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // The failed Wait has already reaped the child; no second call is needed.
  EXPECT_TRUE(Reaped(pid));

  // With output being captured, and a stop request from another thread.
  SpawnOptions o;
  // exec lets sleep take over the shell's pid, so the process holding the output pipe is the one
  // that was spawned, with no grandchild to keep the pipe open.
  o.argv = {"/bin/sh", "-c", "echo started; exec sleep 30"};
  o.out = Stream::kCapture;
  auto q = Spawn(o);
  ASSERT_TRUE(q);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto canceled = q->Wait(Ctx::WithStop(stop.get_token()));
  // Joined before the ASSERT: returning with a joinable thread would end the whole test program.
  stopper.join();
  ASSERT_FALSE(canceled);
  // The message uses argv[0], hence /bin/sh, although sleep is running by then.
  EXPECT_EQ(canceled.error().Text(), "/bin/sh killed: context canceled");
  EXPECT_TRUE(Reaped(q->Pid()));

  // A child that ends in time is reaped with its status, within a deadline.
  auto quick = Spawn({.argv = {"/bin/sh", "-c", "exit 7"}});
  ASSERT_TRUE(quick);
  auto done = quick->Wait(Ctx::WithTimeout(60s));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->code, 7);
  // The kernel gives a status out once. The second Wait therefore answers from the one stored in
  // the Process, whatever its context.
  auto again = quick->Wait(Ctx::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 7);
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    auto p = Spawn({.argv = {"/bin/sleep", "30"}});
    ASSERT_TRUE(p);
    pid = p->Pid();
    // `moved` is destroyed first and kills the child; the emptied `*p` follows and has to leave
    // the pid alone.
    Process moved = std::move(*p);
    EXPECT_EQ(moved.Pid(), pid);
  }
  EXPECT_TRUE(Reaped(pid));
}

TEST(Process, WaitNoChildrenEndsOnceEveryChildIsReaped) {
  EXPECT_TRUE(WaitNoChildren(Ctx::WithTimeout(1s)));  // none to begin with
  auto p = Spawn({.argv = {"/bin/sh", "-c", "exit 3"}});
  ASSERT_TRUE(p);
  // Ended but not reaped: a zombie still counts, as init would get it.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the status in place, so from here on the child is known
  // to be a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(p->Pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(WaitNoChildren(Ctx::WithTimeout(100ms)));
  // Reaped by its owner on another thread, as the daemon's runs do after a kill.
  std::thread owner([&] {
    std::this_thread::sleep_for(100ms);
    (void)p->Wait(Ctx::Background());
  });
  // Returns after the owner's Wait about 100 ms in; the 20 s are only an upper bound.
  EXPECT_TRUE(WaitNoChildren(Ctx::WithTimeout(20s)));
  owner.join();
  EXPECT_TRUE(Reaped(p->Pid()));
}

TEST(Spawn, SignalsAreResetForTheChild) {
  // The daemon blocks SIGTERM in its threads; a child must not inherit that.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The signal mask is inherited across fork and exec. The old one is saved, since later tests run
  // on this same thread.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  for (bool reset : {true, false}) {
    SpawnOptions o;
    // With SIGTERM unblocked the shell dies at the kill. While it is blocked the signal stays
    // pending and the shell reaches exit 0, so the reported signal is 0.
    o.argv = {"/bin/sh", "-c", "kill -TERM $$; exit 0"};
    o.resetSignals = reset;
    auto r = RunCapture(o, Ctx::WithTimeout(60s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.signal, reset ? SIGTERM : 0) << "reset " << reset;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // An ignored SIGPIPE stays ignored in the child unless the reset asks for the
  // default; a handler of the parent never reaches it.
  struct sigaction ignore{}, handle{}, savedPipe{}, savedUsr1{};
  // exec keeps an ignored signal ignored but sets a handled one back to its default, as the
  // handler's code is gone in the new program.
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &savedPipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &savedUsr1), 0);
  for (bool reset : {true, false}) {
    SpawnOptions o;
    // The order tells the cases apart. With the reset, SIGPIPE kills at once; without it SIGPIPE
    // is ignored and SIGUSR1, back at its default, kills. exit 0 is reached in neither.
    o.argv = {"/bin/sh", "-c", "kill -PIPE $$; kill -USR1 $$; exit 0"};
    o.resetSignals = reset;
    auto r = RunCapture(o, Ctx::WithTimeout(60s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.signal, reset ? SIGPIPE : SIGUSR1) << "reset " << reset;
  }
  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  ::sigaction(SIGUSR1, &savedUsr1, nullptr);
}

TEST(FindProgram, LooksAlongTheSearchPath) {
  ordanix::testing::TempDir dir;
  ordanix::testing::WriteFile(dir / "bin/tool", "#!/bin/sh\n", 0755);
  ordanix::testing::WriteFile(dir / "plain/tool", "data", 0644);
  // Directories normally carry execute bits too, so a test of the mode alone would take this one
  // for a program.
  std::filesystem::create_directories(dir / "asdir/tool");
  std::string bin = dir / "bin", plain = dir / "plain", asdir = dir / "asdir";
  // An empty `want` expects kNotFound. A name with a slash is taken as a path and not searched
  // for: plain/tool fails although `bin` holds a tool that runs. An empty element in the path does
  // not end the search.
  struct Case {
    std::string name, path, want;
  } cases[] = {
      {"tool", "/no/such:" + bin, bin + "/tool"},
      {"tool", plain + ":" + asdir + ":" + bin, bin + "/tool"},  // not executable, a directory: skipped
      {"tool", plain + ":" + asdir, ""},
      {"tool", "", ""},
      {dir / "bin/tool", "/no/such", bin + "/tool"},
      {dir / "plain/tool", bin, ""},
      {"sh", "/no/such::/bin", "/bin/sh"},
  };
  for (const auto& c : cases) {
    auto r = FindProgram(c.name, c.path);
    if (c.want.empty()) {
      // The message, and with it `*r`, is evaluated only when the assertion fails, that is when r
      // does hold a value.
      ASSERT_FALSE(r) << c.name << " on " << c.path << " gave " << *r;
      EXPECT_EQ(r.error().Kind(), ErrorKind::kNotFound);
    } else {
      ASSERT_TRUE(r) << c.name << " on " << c.path << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Process, NoDescriptorOrChildLeftBehind) {
  // One descriptor lost per round would add up to 20 by the end.
  int before = FdCount();
  for (int i = 0; i < 20; ++i) {
    auto r = Capture({"/bin/sh", "-c", "echo out; echo err >&2"});
    ASSERT_TRUE(r);
    // Three pipes, and standard input is never taken, so the Process has to close that end itself.
    auto p = Spawn({.argv = {"/bin/sleep", "30"}, .in = Stream::kPipe, .out = Stream::kCapture, .err = Stream::kPipe});
    ASSERT_TRUE(p);
    auto st = p->Wait(Ctx::WithTimeout(10ms));
    EXPECT_FALSE(st);
    std::stop_source stop;
    // The stop comes before the spawn, so Wait starts with a context that is already canceled and
    // must still kill and reap.
    stop.request_stop();
    auto s = Spawn({.argv = {"/bin/sleep", "30"}, .out = Stream::kCapture});
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->Wait(Ctx::WithStop(stop.get_token())));
  }
  EXPECT_EQ(FdCount(), before);
  // No child of ours is left, reaped or not.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // waitpid would give 0 for a child still running and a pid for a zombie; -1 with ECHILD means
  // there is neither.
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace ordanix::runtime
