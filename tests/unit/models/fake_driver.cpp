/*
 * Plays the database for the tests: Open hands out connections whose Exec records every statement
 * in the shared FakeState, then answers with the reply or the failure set there. Counters and
 * switches are atomics, while the recorded lists and the reply are used under mu. A refused open
 * is counted but leaves no schema behind.
 */
#include "unit/models/fake_driver.h"

#include <thread>

namespace ordanix::models::testing {
namespace {

class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  ~FakeConn() override { ++s_->closed; }

  DriverResult<Rows> Exec(std::string_view query, const Args& args) override {
    ++s_->execs;
    int now = ++s_->inFlight;
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // the stored maximum is at least now.
    for (int seen = s_->maxInFlight.load(); now > seen && !s_->maxInFlight.compare_exchange_weak(seen, now);) {
    }
    if (s_->hold.count() > 0) std::this_thread::sleep_for(s_->hold);
    --s_->inFlight;
    Rows reply;
    {
      std::lock_guard lock(s_->mu);
      s_->queries.emplace_back(query);
      s_->args.push_back(args);
      reply = s_->reply;
    }
    // Takes one unit of breakNext atomically, so a value of 1 breaks exactly one statement even
    // with several threads running. From then on Usable() is false for this connection.
    for (int n = s_->breakNext.load(); n > 0;) {
      if (s_->breakNext.compare_exchange_weak(n, n - 1)) {
        dead_ = true;
        return std::unexpected(DriverError{Error("server closed the connection unexpectedly"), true});
      }
    }
    if (s_->failQuery) return std::unexpected(DriverError{Error("relation does not exist"), false});
    return reply;
  }
  DriverResult<void> Ping() override {
    ++s_->pings;
    return {};
  }
  bool Usable() const override { return !dead_; }

 private:
  std::shared_ptr<FakeState> s_;
  bool dead_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> FakeConnector::Open(std::string_view schema) {
  ++state_->opened;
  if (state_->failOpen) return Fail("connection refused");
  {
    std::lock_guard lock(state_->mu);
    state_->schemas.emplace_back(schema);
  }
  return std::unique_ptr<Conn>(std::make_unique<FakeConn>(state_));
}

}  // namespace ordanix::models::testing
