// The plain logger's line, the error queue's bound, the owned error printer and
// the stop signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "ordanix/program.h"
#include "ordanix/service_logger.h"
#include "support/process.h"
#include "support/runtime_counts.h"

namespace ordanix::shell {
namespace {

using namespace std::chrono_literals;

// Checks the plain log line, the bounded error queue, the thread that prints queued errors, and
// the stop signal. The queue tests play producer and taker by hand: an error counts as handled
// once Take is followed by Done. The printer tests give that taker role to ErrorPrinter and read
// what it wrote through a redirected standard error. Thread counts taken before and after show
// that the printer's thread ends with it.
TEST(PlainLogger, LocalDateAndTimeThenTheMessage) {
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string line = PlainLine("ordanix Stopping!");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  // The stamp is 20 characters: 10 for the date, a space, 8 for the time and a space, so the
  // message starts at index 20.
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
  // The flag is set after Put returns, so if it is still false after this pause the producer is
  // held inside Put.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sixthIn) << "a sixth error went into a queue of five";
  EXPECT_EQ(q.Take().Text(), "e0");
  producer.join();
  EXPECT_TRUE(sixthIn);
  // The late error comes out last, which shows that the blocked Put kept the first-in, first-out
  // order.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(q.Take().Text(), "e" + std::to_string(i));
}

TEST(ErrorQueue, WaitHandledUntilTheTakerIsDone) {
  ErrorQueue q(kErrorQueueCapacity);
  EXPECT_TRUE(q.WaitHandled(0ms));
  q.Put(Error("e"));
  EXPECT_FALSE(q.WaitHandled(20ms));
  (void)q.Take();
  // Take empties the queue but leaves the error in work; Done is what lets WaitHandled return
  // true.
  EXPECT_FALSE(q.WaitHandled(20ms)) << "taken is not yet handled";
  std::thread taker([&] {
    std::this_thread::sleep_for(30ms);
    q.Done();
  });
  EXPECT_TRUE(q.WaitHandled(5s));
  taker.join();
}

using ordanix::testing::ThreadCount;
using ordanix::testing::ThreadCountSettlesAt;

// Standard error goes to a file while it lives.
class CaptureStderr {
 public:
  CaptureStderr() : saved_(::dup(STDERR_FILENO)) {
    // Flushing first sends text already buffered to the old target instead of the file.
    std::fflush(stderr);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CaptureStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string Text() const { return testing::ReadFile(file_); }

 private:
  testing::TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay above file_, whose path is
  // built from it.
  const std::string file_ = dir_ / "stderr";
  int saved_;
};

TEST(ErrorPrinter, PrintsQueuedErrorsAndStopsWhileWaiting) {
  const int threadsBefore = ordanix::testing::ThreadBaseline();
  auto q = std::make_shared<ErrorQueue>(kErrorQueueCapacity);
  CaptureStderr err;
  {
    ErrorPrinter printer(q);
    ASSERT_TRUE(printer.Start());
    q->Put(Error("write to the system journal: Broken pipe"));
    q->Put(Error(""));  // taken and handled, but nothing to print
    ASSERT_TRUE(q->WaitHandled(30s));
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);

    // The thread now waits on an empty queue: stopping must wake it, not wait for an error.
    auto stopped = std::async(std::launch::async, [&] { printer.Stop(); });
    // The future's destructor blocks until the async task ends, and it runs before the printer's,
    // so the lambda never refers to a destroyed printer.
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "Stop did not wake the waiting printer";
    printer.Stop();  // a second Stop is harmless

    q->Put(Error("after the stop"));
    EXPECT_FALSE(q->WaitHandled(50ms)) << "a stopped printer still takes errors";
  }
  const std::string text = err.Text();
  // The pattern must match the whole text, so an extra line for the empty error would fail it.
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} write to the system journal: Broken pipe\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_TRUE(ThreadCountSettlesAt(threadsBefore)) << "the printer's thread outlived it: " << ThreadCount();
}

TEST(ErrorPrinter, DestructorJoinsWithoutStop) {
  const int threadsBefore = ordanix::testing::ThreadBaseline();
  {
    ErrorPrinter printer(std::make_shared<ErrorQueue>(kErrorQueueCapacity));
    ASSERT_TRUE(printer.Start());
    ASSERT_TRUE(printer.Start()) << "a second Start keeps the running thread";
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);
  }
  EXPECT_TRUE(ThreadCountSettlesAt(threadsBefore)) << ThreadCount();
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
  // The earlier successful wait did not use the signal up.
  EXPECT_TRUE(s.WaitFor(0ms)) << "a raised signal stays raised";
}

}  // namespace
}  // namespace ordanix::shell
