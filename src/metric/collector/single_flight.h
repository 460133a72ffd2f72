// One collection shared by the scrapes that overlap it.
//
// The first scrape starts a collection on a task of its own, bounded by the
// time it is given; every scrape that comes while it runs waits for that same
// result instead of starting another, so a slow status page costs one fetch
// however many scrapers ask. A waiter whose own Ctx ends (its client gone, its
// deadline) stops waiting; when the last waiter has gone the collection is
// told to stop, and the next scrape starts a fresh one.
//
//   SingleFlight flight([&](const Ctx& c) { return registry.Exposition(c); });
//   auto text = flight.Do(req.ctx, std::chrono::seconds(15));
//   if (!text) ...   // the scrape's own ctx ended first
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtime/executor.h"

namespace ordanix::metric::collector {

class SingleFlight {
 public:
  using Collect = std::function<std::string(const Ctx&)>;
  explicit SingleFlight(Collect collect);
  ~SingleFlight();
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The result of the collection in progress, or of a new one bounded by
  // `bound` from now; fails when `ctx` ends first.
  Result<std::string> Do(const Ctx& ctx, Clock::duration bound);

  // Collections started so far.
  std::size_t Started() const;

 private:
  struct Flight {
    std::condition_variable_any cv;  // waits under SingleFlight::mu_
    bool done = false;
    std::string result;
    std::size_t waiters = 0;
    std::stop_source stop;
  };

  Collect collect_;
  mutable std::mutex mu_;  // guards current_, started_ and every Flight's fields
  std::shared_ptr<Flight> current_;
  std::size_t started_ = 0;
  runtime::Executor runs_;
};

}  // namespace ordanix::metric::collector
