// A loop thread that cannot be made comes back from RpcLoops::Start as an
// error, not as an exception through it.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ordanix::rpcs
