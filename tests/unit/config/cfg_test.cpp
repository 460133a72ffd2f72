/*
 * Checks how configuration records are swapped while in use: Publish installs a new record and Cfg
 * hands out the current one. The tests stamp related fields with one number, so a mixed record or
 * a step back to an older one shows up as a mismatch. The current record is shared by the whole
 * process, so each test publishes its own before reading.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/config.h"

namespace ordanix::config {
namespace {

Config numbered(int64_t n) {
  Config c;
  c.Api.Port = n;
  c.Service.Port = n;
  c.Redis.Host = "host-" + std::to_string(n);
  // The list length varies too: 2999 % 7 gives 3 hosts.
  c.Redis.Hosts.assign(static_cast<size_t>(n % 7), "h");
  return c;
}

TEST(Cfg, PublishIsSeenByTheNextCall) {
  Publish(numbered(1));
  EXPECT_EQ(Cfg()->Api.Port, 1);
  Publish(numbered(2));
  EXPECT_EQ(Cfg()->Api.Port, 2);
}

TEST(Cfg, AHeldRecordOutlivesLaterReloads) {
  Publish(numbered(10));
  ConfigPtr held = Cfg();
  for (int i = 11; i < 20; ++i) {
    Publish(numbered(i));
    (void)Cfg();
  }
  EXPECT_EQ(held->Redis.Host, "host-10");
  EXPECT_EQ(Cfg()->Api.Port, 19);
}

// Readers on many threads must only ever see whole records, and never go back to
// an older one, while another thread publishes continuously.
TEST(Cfg, ReadersSeeCompleteRecordsInOrderDuringReloads) {
  Publish(numbered(100));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, backwards{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!stop.load()) {
        ConfigPtr c = Cfg();
        const int64_t n = c->Api.Port;
        if (c->Service.Port != n || c->Redis.Host != "host-" + std::to_string(n) ||
            c->Redis.Hosts.size() != static_cast<size_t>(n % 7))
          ++torn;
        // Order is judged per reader; skipped records are fine.
        if (n < last) ++backwards;
        last = n;
      }
    });
  }
  for (int n = 101; n < 3000; ++n) Publish(numbered(n));
  // The readers loop until this is set, so it must precede the joins.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(Cfg()->Api.Port, 2999);
}

}  // namespace
}  // namespace ordanix::config
