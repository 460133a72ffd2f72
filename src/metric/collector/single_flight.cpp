// Scrapes sharing one collection (see single_flight.h).
#include "metric/collector/single_flight.h"

namespace ordanix::metric::collector {

SingleFlight::SingleFlight(Collect collect)
    : collect_(std::move(collect)), runs_({.idleTimeout = std::chrono::seconds(60), .threadName = "scrape"}) {}

SingleFlight::~SingleFlight() {
  {
    std::lock_guard lock(mu_);
    if (current_) current_->stop.request_stop();
  }
  // mu_ has been released by now, because a collection still running needs it to store its result.
  runs_.Stop();
}

std::size_t SingleFlight::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

Result<std::string> SingleFlight::Do(const Ctx& ctx, Clock::duration bound) {
  std::unique_lock lock(mu_);
  std::shared_ptr<Flight> f = current_;
  if (!f) {
    f = current_ = std::make_shared<Flight>();
    ++started_;
    Ctx within{Clock::now() + bound, f->stop.get_token()};
    auto run = [this, f, within] {
      std::string text = collect_(within);
      {
        std::lock_guard l(mu_);
        f->result = std::move(text);
        f->done = true;
        // If its last waiter left early, a newer flight may already be current, and that one must
        // stay.
        if (current_ == f) current_.reset();
      }
      f->cv.notify_all();
    };
    // When no task can be had, the caller collects on its own thread. The lock is dropped for that
    // because run takes mu_, which is not recursive.
    if (!runs_.Submit(run)) {
      lock.unlock();
      run();
      lock.lock();
    }
  }
  ++f->waiters;
  auto done = [&] { return f->done; };
  if (ctx.deadline) {
    f->cv.wait_until(lock, ctx.stop, *ctx.deadline, done);
  } else {
    f->cv.wait(lock, ctx.stop, done);
  }
  --f->waiters;
  // done is looked at before ctx, so a result that arrives just as ctx ends is still returned.
  if (f->done) return f->result;
  if (f->waiters == 0) {
    // Nobody waits for it any more: its fetches stop, and the next scrape starts afresh.
    f->stop.request_stop();
    if (current_ == f) current_.reset();
  }
  return Fail(ctx.Why());
}

}  // namespace ordanix::metric::collector
