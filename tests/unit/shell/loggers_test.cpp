// The plain logger's line, the error queue's bound and the stop signal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "ordanix/program.h"
#include "ordanix/service_logger.h"

namespace ordanix::shell {
namespace {

using namespace std::chrono_literals;

TEST(PlainLogger, LocalDateAndTimeThenTheMessage) {
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string line = PlainLine("ordanix Stopping!");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  EXPECT_EQ(line.substr(20), "ordanix Stopping!\n");
  // A message that ends with a newline gets no second one.
  EXPECT_EQ(PlainLine("Valid actions: []\n").substr(20), "Valid actions: []\n");
}

TEST(ErrorQueue, HoldsFiveThenPutWaitsForTake) {
  ErrorQueue q(kErrorQueueCapacity);
  for (int i = 0; i < 5; ++i) q.Put(Error("e" + std::to_string(i)));
  std::atomic<bool> sixthIn{false};
  std::thread producer([&] {
    q.Put(Error("e5"));
    sixthIn = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sixthIn) << "a sixth error went into a queue of five";
  EXPECT_EQ(q.Take().Text(), "e0");
  producer.join();
  EXPECT_TRUE(sixthIn);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(q.Take().Text(), "e" + std::to_string(i));
}

TEST(ErrorQueue, WaitHandledUntilTheTakerIsDone) {
  ErrorQueue q(kErrorQueueCapacity);
  EXPECT_TRUE(q.WaitHandled(0ms));
  q.Put(Error("e"));
  EXPECT_FALSE(q.WaitHandled(20ms));
  (void)q.Take();
  EXPECT_FALSE(q.WaitHandled(20ms)) << "taken is not yet handled";
  std::thread taker([&] {
    std::this_thread::sleep_for(30ms);
    q.Done();
  });
  EXPECT_TRUE(q.WaitHandled(5s));
  taker.join();
}

TEST(StopSignal, WakesAWaiterAtOnce) {
  StopSignal s;
  EXPECT_FALSE(s.WaitFor(20ms));
  auto begin = std::chrono::steady_clock::now();
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    s.Raise();
  });
  EXPECT_TRUE(s.WaitFor(program::kTick));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  raiser.join();
  EXPECT_TRUE(s.WaitFor(0ms)) << "a raised signal stays raised";
}

}  // namespace
}  // namespace ordanix::shell
