// The descriptor owner and the scope guard: what they hold goes on every way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "base/scope_guard.h"
#include "base/unique_fd.h"

namespace ordanix::base {
namespace {

// F_GETFD only reads the descriptor's flags, so probing a number changes nothing. It tells whether
// the number is in use, not by whom: had the number been reused, it would count as open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnScopeEndResetAndMoveAssignment) {
  int raw = -1;
  {
    UniqueFd fd(OpenNull());
    ASSERT_TRUE(fd);
    raw = fd.Get();
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  UniqueFd a(OpenNull());
  const int first = a.Get();
  // The argument is evaluated while a still holds first, so the kernel must hand out another
  // number. That lets the next check on first see the close.
  a.Reset(OpenNull());
  EXPECT_NE(a.Get(), first);  // opened before the old one closed
  EXPECT_FALSE(IsOpen(first));
  EXPECT_TRUE(IsOpen(a.Get()));

  UniqueFd b(OpenNull());
  const int held = a.Get();
  const int replaced = b.Get();
  // Three effects are checked: b closes its own descriptor, takes over a's number unchanged, and a
  // ends up empty so that it cannot close it again.
  b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.Get(), held);
  EXPECT_TRUE(IsOpen(held));
  EXPECT_FALSE(IsOpen(replaced));
}

TEST(UniqueFd, ReleaseHandsOverAndCloseReports) {
  UniqueFd fd(OpenNull());
  const int raw = fd.Release();
  EXPECT_FALSE(fd);
  EXPECT_TRUE(IsOpen(raw));
  // After Release nobody owns raw; a second owner adopts it so that it gets closed.
  UniqueFd again(raw);
  EXPECT_EQ(again.Close(), 0);
  EXPECT_FALSE(again);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(again.Close(), 0);  // nothing held: nothing to close

  UniqueFd empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.Get(), -1);
}

TEST(ScopeGuard, RunsOnReturnAndOnThrow) {
  int runs = 0;
  auto early = [&](bool leave) {
    ScopeGuard g([&] { ++runs; });
    if (leave) return 1;
    return 2;
  };
  EXPECT_EQ(early(true), 1);
  EXPECT_EQ(early(false), 2);
  EXPECT_EQ(runs, 2);
  try {
    ScopeGuard g([&] { ++runs; });
    // Unwinding to the handler destroys g first, which makes the third run.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace ordanix::base
