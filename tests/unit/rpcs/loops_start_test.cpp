// A loop thread that cannot be made comes back from RpcLoops::Start as an
// error, not as an exception through it; an asynchronous call with no loops to
// run on fails at once with the reason.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rpcs/transport.h"
#include "support/thread_start.h"

namespace ordanix::rpcs {
namespace {

TEST(RpcLoopsStart, ALoopThreadThatCannotBeMadeIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  RpcLoops loops(1);  // libcurl's global set-up happens here, before the limit
  const int code = ordanix::testing::StartWithoutRoomForAThread([&] { return loops.Start(); });
  if (code == ordanix::testing::kStartSucceeded) GTEST_SKIP() << "the limit left room for a thread here";
  EXPECT_EQ(code, ordanix::testing::kStartReturnedError) << "3: the exception left Start";
#endif
}

TEST(RpcLoopsStart, AsynchronousCallsWithoutRunningLoopsFailAtOnce) {
  RpcLoops stopped(1);  // never started
  Clients unstarted(1, 1);
  struct Case {
    const char* name;
    const Transport& transport;
  };
  const Transport none(TransportOptions{}, nullptr);
  const Transport onStopped(TransportOptions{}, &stopped);
  const Case cases[] = {{"no loops", none}, {"loops not started", onStopped}, {"clients not started", unstarted.Short()}};
  for (const auto& c : cases) {
    std::optional<Result<std::string>> got;
    c.transport.PostAsync("http://127.0.0.1:1/RPC2", "<methodCall/>", [&](Result<std::string> r) { got = std::move(r); });
    ASSERT_TRUE(got.has_value()) << c.name << ": the callback ran on the caller's thread";
    ASSERT_FALSE(*got) << c.name;
    EXPECT_NE(got->error().Text().find("RPC loops not started"), std::string::npos) << c.name << ": " << got->error().Text();
  }
  EXPECT_EQ(unstarted.RepliesInFlightBytes(), 0u);
}

}  // namespace
}  // namespace ordanix::rpcs
