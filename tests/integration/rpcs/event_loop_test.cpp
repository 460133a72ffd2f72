// The loop threads behind the transports: calls in flight at once on one loop
// keep their own bounds and do not wait for each other, many calls need no
// thread each, Stop ends what runs and leaves nothing behind, and a callback
// cannot block its loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer_fixture.h"
#include "rpcs/rpc_client.h"
#include "rpcs/transport.h"
#include "rpcs/xmlrpc.h"
#include "support/rpc_listeners.h"
#include "support/runtime_counts.h"

namespace ordanix::rpcs::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Skips names that begin with a dot, which leaves out `.` and `..`. A directory that cannot be
// opened gives -1, so a failed listing is not taken for an empty one.
int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
  closedir(d);
  // With descriptors 0, 1 and 2 open, opendir adds a fourth, the listing shows four entries, and
  // the result is 3.
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the descriptor of the listing itself
}

// /proc/self/task has one entry per thread of the process, so the calling thread is counted too.
int Threads() { return CountEntries("/proc/self/task"); }

// Lifts the soft limit to the hard one, which needs no privilege. The change holds for the whole
// process, so it outlasts the test that asked for it.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);  // the test then runs with fewer calls at once
  }
}

// Results of asynchronous calls, by the index of the call, with the order they ended in.
template <class T>
class Results {
 public:
  // All slots exist from the start and the vector never grows, so a callback on a loop thread can
  // fill its slot without moving the others.
  explicit Results(size_t n) : results_(n) {}
  // The callable keeps `this`, so the Results object must outlive the calls it was handed to. Use
  // each index for one call only: a second result would replace the first and add the index to the
  // order again.
  auto Callback(size_t i) {
    return [this, i](Result<T> r) {
      std::lock_guard guard(lock_);
      // The result is stored before its index joins order_, both under the lock, so a waiter that
      // counts n entries finds n results ready to read.
      results_[i].emplace(std::move(r));
      order_.push_back(i);
      cv_.notify_all();
    };
  }
  // False when not all `n` ended within `limit`.
  bool WaitFor(size_t n, milliseconds limit) {
    std::unique_lock guard(lock_);
    // The predicate is tested before any waiting, so a limit of 0 ms asks whether the calls have
    // already ended.
    return cv_.wait_for(guard, limit, [&] { return order_.size() >= n; });
  }
  // Call this only for an index whose callback has run, since an empty slot is dereferenced
  // unchecked. The reference stays good after the lock is released because a slot is written once
  // and the vector is not resized.
  const Result<T>& At(size_t i) {
    std::lock_guard guard(lock_);
    return *results_[i];
  }
  // Returns a copy, so the caller can index it without the lock.
  std::vector<size_t> Order() {
    std::lock_guard guard(lock_);
    return order_;
  }

 private:
  std::mutex lock_;  // guards results_, order_
  std::condition_variable cv_;
  std::vector<std::optional<Result<T>>> results_;
  std::vector<size_t> order_;
};

// Loopback ports bound but not listening: a dial there is refused, and no other
// test's listener can take one of them while the calls run (a port that was only
// closed could be reused by a listener that drops the dial).
class RefusingPorts {
 public:
  // Stops at the first socket that cannot be made or bound, for instance when descriptors run out.
  // Ports() is then shorter than n, and the caller has to check its size.
  explicit RefusingPorts(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The port stays 0, so bind picks a free one and getsockname reads back which it was.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // This descriptor is not in fds_ yet, so the destructor would not close it.
        if (fd >= 0) close(fd);
        break;
      }
      fds_.push_back(fd);
      ports_.push_back(ntohs(addr.sin_port));
    }
  }
  ~RefusingPorts() {
    for (int fd : fds_) close(fd);
  }
  // A copy would hold the same descriptors and close them a second time.
  RefusingPorts(const RefusingPorts&) = delete;
  RefusingPorts& operator=(const RefusingPorts&) = delete;
  const std::vector<int>& Ports() const { return ports_; }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
};

std::string Url(const char* protocol, int port) {
  return std::string(protocol) + "://127.0.0.1:" + std::to_string(port) + "/RPC2";
}

TEST(EventLoop, StalledCallsDoNotHoldUpOthersOnTheSameLoop) {
  Peer* peer = HttpPeer();
  ORDANIX_REQUIRE_PEER(peer);
  peer->Behave(R"({"*":{"int":3}})");
  // One loop, so the stalled and the fast calls must share a thread; with more, the fast ones
  // could finish merely by running elsewhere.
  RpcLoops loops(1);
  ASSERT_TRUE(loops.Start());
  const Transport transport(TransportOptions{milliseconds(1000), true, 8}, &loops);
  testsupport::SilentListener silent;
  testsupport::FullBacklogListener full;
  ASSERT_TRUE(silent.ok() && full.ok());

  constexpr size_t kFast = 4;  // within the Python peer's listen backlog
  // Slots 0 and 1 belong to the stalled calls, 2 to 5 to the fast ones.
  Results<std::string> results(kFast + 2);
  const auto start = Clock::now();
  transport.PostAsync(Url("http", silent.Port()), "x", results.Callback(0));  // no headers: 5 s
  transport.PostAsync(Url("http", full.Port()), "x", results.Callback(1));    // no connect: 1 s
  for (size_t i = 2; i < kFast + 2; ++i) {
    transport.PostAsync(Url("http", peer->Port()), xmlrpc::EncodeCall("rpc.node_hello", ""), results.Callback(i));
  }
  ASSERT_TRUE(results.WaitFor(kFast + 2, std::chrono::seconds(30)));
  // Six calls ended, so positions 4 and 5 of the order must hold calls 0 and 1. Which of those two
  // comes last is left open.
  const auto order = results.Order();
  // Every fast call ended before both stalled ones.
  EXPECT_TRUE((order[kFast] == 0 || order[kFast] == 1) && (order[kFast + 1] == 0 || order[kFast + 1] == 1));
  for (size_t i = 2; i < kFast + 2; ++i) {
    ASSERT_TRUE(results.At(i)) << results.At(i).error().Text();
    EXPECT_NE(results.At(i)->find("<int>3</int>"), std::string::npos);
  }
  ASSERT_FALSE(results.At(1));
  EXPECT_NE(results.At(1).error().Text().find("connect timeout after 1000 ms"), std::string::npos);
  ASSERT_FALSE(results.At(0));
  EXPECT_NE(results.At(0).error().Text().find("timeout awaiting response headers"), std::string::npos);
  // The wait covered call 0 as well, so the whole run cannot be shorter than the header timeout
  // that ended it.
  EXPECT_GE(Clock::now() - start, kResponseHeaderTimeout);
}

// Fifty dials on two loops, none of which can connect. Run one after another on each loop they
// would need about 25 s; side by side they end after little more than one bound of 1000 ms.
TEST(EventLoop, ManyDialsAtOnceKeepEachTheirOwnBound) {
  RaiseDescriptorLimit();
  RpcLoops loops(2);
  ASSERT_TRUE(loops.Start());
  const Transport transport(TransportOptions{milliseconds(1000), true, 8}, &loops);
  testsupport::FullBacklogListener full;
  ASSERT_TRUE(full.ok());
  constexpr size_t kCalls = 50;
  Results<std::string> results(kCalls);
  std::vector<Clock::time_point> started(kCalls);
  const auto start = Clock::now();
  for (size_t i = 0; i < kCalls; ++i) transport.PostAsync(Url("http", full.Port()), "x", results.Callback(i));
  ASSERT_TRUE(results.WaitFor(kCalls, std::chrono::seconds(30)));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  for (size_t i = 0; i < kCalls; ++i) {
    ASSERT_FALSE(results.At(i));
    EXPECT_NE(results.At(i).error().Text().find("connect timeout after 1000 ms"), std::string::npos)
        << results.At(i).error().Text();
    EXPECT_EQ(results.At(i).error().Kind(), ErrorKind::kTimeout);
  }
  EXPECT_GE(took.count(), 1000);
  EXPECT_LE(took.count(), 2500);  // together, not one after another
}

TEST(EventLoop, ThousandsOfCallsRunOnTheLoopThreadsAlone) {
  RaiseDescriptorLimit();
  RpcLoops loops(2);
  // Taken before Start, so that the two loop threads are the whole difference expected below.
  const int before = ::ordanix::testing::ThreadBaseline();
  ASSERT_TRUE(loops.Start());
  EXPECT_EQ(Threads(), before + 2);
  const Transport transport(TransportOptions{milliseconds(1000), true, 8}, &loops);
  constexpr size_t kCalls = 2000;
  const RefusingPorts refusing(kCalls);
  const std::vector<int>& ports = refusing.Ports();
  // The refusing sockets and the dials both use descriptors, which is why the limit is raised
  // first. A shortage shows here, before ports[i] is read past its end.
  ASSERT_EQ(ports.size(), kCalls);
  Results<std::string> results(kCalls);
  for (size_t i = 0; i < kCalls; ++i) transport.PostAsync(Url("http", ports[i]), "x", results.Callback(i));
  // Read right after posting, to catch a thread started per call; the count after the wait would
  // miss threads that had already ended.
  const int during = Threads();
  ASSERT_TRUE(results.WaitFor(kCalls, std::chrono::seconds(30)));
  EXPECT_EQ(during, before + 2);
  EXPECT_EQ(Threads(), before + 2);
  for (size_t i = 0; i < kCalls; ++i) {
    ASSERT_FALSE(results.At(i));
    EXPECT_NE(results.At(i).error().Text().find("Connection refused"), std::string::npos)
        << results.At(i).error().Text();
  }
}

TEST(EventLoop, StopEndsCallsInFlightAndLeavesNoThreadOrDescriptor) {
  // Both counts come before any loop or listener exists, and are compared again once the block
  // below has destroyed them.
  const int threads = ::ordanix::testing::ThreadBaseline();
  const int fds = CountEntries("/proc/self/fd");
  // Declared outside the block so that it outlives the loops, whose callbacks write into it.
  Results<std::string> results(6);
  {
    testsupport::SilentListener silent;  // holds what it accepts: gone before the count
    ASSERT_TRUE(silent.ok());
    RpcLoops loops(3);
    ASSERT_TRUE(loops.Start());
    const Transport transport(TransportOptions{milliseconds(1000), true, 8}, &loops);
    for (size_t i = 0; i < 5; ++i) transport.PostAsync(Url("http", silent.Port()), "x", results.Callback(i));
    // Waits up to 200 times 10 ms, about 2 s, for the listener to accept all five connections, so
    // that Stop meets calls already waiting for a reply and not dials still to be made.
    for (int i = 0; i < 200 && silent.Accepted() < 5; ++i) std::this_thread::sleep_for(milliseconds(10));
    loops.Stop();
    ASSERT_TRUE(results.WaitFor(5, milliseconds(0)));  // Stop returns after every callback ran
    for (size_t i = 0; i < 5; ++i) {
      ASSERT_FALSE(results.At(i));
      EXPECT_NE(results.At(i).error().Text().find("RPC loop stopped"), std::string::npos);
    }
    // A call after Stop fails at once on the caller's thread.
    transport.PostAsync(Url("http", silent.Port()), "x", results.Callback(5));
    // The zero limit is the check itself: the callback must have run before PostAsync returned, as
    // no loop is left to run it later.
    ASSERT_TRUE(results.WaitFor(6, milliseconds(0)));
    EXPECT_NE(results.At(5).error().Text().find("RPC loop stopped"), std::string::npos);
    EXPECT_EQ(Threads(), threads + 1);  // the listener's own thread
  }
  EXPECT_TRUE(::ordanix::testing::ThreadCountSettlesAt(threads)) << Threads();
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

// The only loop runs the callback, so a blocking call made there would wait for work that its own
// thread has to do. The refusal must come back as an error, and the outer call must keep its
// result.
TEST(EventLoop, ABlockingCallFromACallbackIsRefused) {
  Peer* peer = HttpPeer();
  ORDANIX_REQUIRE_PEER(peer);
  peer->Behave(R"({"*":{"int":1}})");
  RpcLoops loops(1);
  ASSERT_TRUE(loops.Start());
  const Transport transport(TransportOptions{milliseconds(1000), true, 8}, &loops);
  const std::string url = Url("http", peer->Port());
  Results<std::string> results(2);
  auto second = results.Callback(1);
  transport.PostAsync(url, xmlrpc::EncodeCall("rpc.node_hello", ""),
                      [&, first = results.Callback(0), second = std::move(second)](Result<std::string> r) mutable {
                        // The refused call reports to slot 1 before the outer result goes to slot
                        // 0.
                        second(transport.Post(url, "x"));  // would wait for its own loop
                        first(std::move(r));
                      });
  // A loop stuck in its callback would show here, as neither result would arrive within ten
  // seconds.
  ASSERT_TRUE(results.WaitFor(2, std::chrono::seconds(10)));
  EXPECT_TRUE(results.At(0));
  ASSERT_FALSE(results.At(1));
  EXPECT_NE(results.At(1).error().Text().find("blocking call on an RPC loop thread"), std::string::npos);
}

// The parameter is the protocol, which selects the peer and is passed to each call.
class AsyncNodeCalls : public ::testing::TestWithParam<std::string> {};

TEST_P(AsyncNodeCalls, ReadTheirRepliesAsTheBlockingOnesDo) {
  UseConfig("http");
  Peer* peer = PeerFor(GetParam());
  ORDANIX_REQUIRE_PEER(peer);
  // Each method steps through its own replies: ping gets JSON text and then text that is not JSON,
  // hello gets the integer 42 and then a string.
  peer->Behave(R"({"node.ping":{"seq":[{"string":"{\"code\":0,\"Version\":\"2.1\"}"},{"string":"not json"}]},
                   "rpc.node_hello":{"seq":[{"int":42},{"string":"no"}]}})");
  Results<PingRes> pings(2);
  Results<int64_t> hellos(2);
  // One after another, so that each sequence steps in order.
  NodePingAsync(Rpc(), GetParam(), "127.0.0.1", peer->Port(), "", pings.Callback(0));
  ASSERT_TRUE(pings.WaitFor(1, std::chrono::seconds(10)));
  NodePingAsync(Rpc(), GetParam(), "127.0.0.1", peer->Port(), "", pings.Callback(1));
  ASSERT_TRUE(pings.WaitFor(2, std::chrono::seconds(10)));
  NodeHelloAsync(Rpc(), GetParam(), "127.0.0.1", peer->Port(), "p", true, hellos.Callback(0));
  ASSERT_TRUE(hellos.WaitFor(1, std::chrono::seconds(10)));
  NodeHelloAsync(Rpc(), GetParam(), "127.0.0.1", peer->Port(), "p", false, hellos.Callback(1));
  ASSERT_TRUE(hellos.WaitFor(2, std::chrono::seconds(10)));

  ASSERT_TRUE(pings.At(0)) << pings.At(0).error().Text();
  EXPECT_EQ(pings.At(0)->Code, 0);
  EXPECT_EQ(pings.At(0)->Version, "2.1");
  ASSERT_TRUE(pings.At(1));  // unreadable JSON: -1 and no error
  EXPECT_EQ(pings.At(1)->Code, -1);
  ASSERT_TRUE(hellos.At(0)) << hellos.At(0).error().Text();
  EXPECT_EQ(*hellos.At(0), 42);
  // Unlike a ping with unreadable JSON, a hello whose reply has the wrong type is an error.
  ASSERT_FALSE(hellos.At(1));
  EXPECT_NE(hellos.At(1).error().Text().find("not an integer"), std::string::npos) << hellos.At(1).error().Text();

  // Calls 0 and 1 are the pings, so index 2 is the first hello. Its parameters hold `p` alone: the
  // `true` passed beside it is not sent as one.
  const auto calls = peer->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].method, "rpc.node_hello");
  EXPECT_EQ(calls[2].params, std::vector<std::string>{"p"});
}

// Runs the same expectations over plain HTTP and over TLS.
INSTANTIATE_TEST_SUITE_P(Protocols, AsyncNodeCalls, ::testing::Values("http", "https"));

}  // namespace
}  // namespace ordanix::rpcs::testing
