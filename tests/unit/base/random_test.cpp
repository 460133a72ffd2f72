// Random texts: RandId from the OS source with its fallback, RandStr's algorithm.
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <thread>

namespace ordanix::base {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(RandId, SixteenLowercaseHexCharactersAndFresh) {
  // A repeated id would not grow the set, so its final size proves that all 1000 differ. With 64
  // random bits a chance repeat is practically impossible.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = RandId();
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandId, UsesTheFirstEightBytesAndFallsBackOnRandStr) {
  // The stub fills whatever span it is given with 0xA0, 0xA1 and so on. Byte 0 prints as "a0" and
  // byte 7 as "a7", which fixes the order and the two digits per byte.
  const std::string fixed = RandIdFrom([](std::span<unsigned char> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(0xA0 + i);
    return true;
  });
  EXPECT_EQ(fixed, "a0a1a2a3a4a5a6a7");

  // A source that returns false selects the fallback: still 16 characters, but from the full
  // alphabet, so they need not be hex.
  const std::string fallback = RandIdFrom([](std::span<unsigned char>) { return false; });
  ASSERT_EQ(fallback.size(), 16u);
  for (char c : fallback) EXPECT_NE(kAlphabet.find(c), std::string_view::npos);
}

// The algorithm, written out again from its description, against the real one.
std::string Reference(uint64_t seed, int64_t n) {
  std::mt19937_64 gen(seed);
  // Dropping one bit leaves a 63-bit value that is never negative. It holds ten whole six-bit
  // groups, hence remain = 10; the last three bits go unused.
  auto draw = [&] { return static_cast<int64_t>(gen() >> 1); };
  std::string out(static_cast<size_t>(n), '?');
  int64_t v = draw();
  int remain = 10;
  for (int64_t pos = n - 1; pos >= 0;) {
    if (remain == 0) {
      v = draw();
      remain = 10;
    }
    const int i = static_cast<int>(v & 63);
    // The text is filled from its end. Group 10 gives 'a' and 36 gives 'A'; 62 and 63 are skipped
    // without moving pos, yet still use up a group.
    if (i < 62) out[static_cast<size_t>(pos--)] = kAlphabet[static_cast<size_t>(i)];
    v >>= 6;
    --remain;
  }
  return out;
}

TEST(RandStr, FollowsTheSixBitGroupAlgorithm) {
  for (uint64_t seed : {1ull, 42ull, 123456789ull}) {
    for (int64_t n : {1, 10, 11, 64, 333}) {
      Source().Seed(seed);
      EXPECT_EQ(RandStr(n), Reference(seed, n)) << "seed " << seed << " n " << n;
    }
  }
  // The source is shared by the whole process, so the fixed seed is replaced before other tests
  // draw from it.
  Source().Seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
}

TEST(RandStr, LengthAndAlphabet) {
  EXPECT_EQ(RandStr(0), "");
  EXPECT_EQ(RandStr(-5), "");
  const std::string s = RandStr(5000);
  ASSERT_EQ(s.size(), 5000u);
  std::set<char> used(s.begin(), s.end());
  for (char c : used) EXPECT_NE(kAlphabet.find(c), std::string_view::npos);
  EXPECT_GT(used.size(), 55u);  // all 62 characters are reachable
}

TEST(LockedSource, DrawsAreNonNegativeUnderConcurrency) {
  std::vector<std::thread> threads;
  std::atomic<int> negatives{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        if (Source().Int63() < 0) negatives.fetch_add(1);
      }
    });
  }
  // The joins come first so that the count is final when it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(negatives.load(), 0);
}

}  // namespace
}  // namespace ordanix::base
