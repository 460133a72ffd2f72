// The bound of one operation: an optional deadline, a stop token, or both.
//
// Every wait on a socket, a queue or a timer is cut by it. Operations without a
// context use Ctx::Background(), which keeps only their own per-step bounds.
//
//   Ctx ctx = Ctx::WithTimeout(std::chrono::seconds(3));
//   while (!ctx.Done()) { ... poll until ctx.Bound(next) ... }
//   if (ctx.Done()) return Fail(ctx.Why());
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace ordanix {

using Clock = std::chrono::steady_clock;

struct Ctx {
  std::optional<Clock::time_point> deadline;
  std::stop_token stop;

  static Ctx Background() { return {}; }
  static Ctx WithDeadline(Clock::time_point t) { return Ctx{t, {}}; }
  static Ctx WithTimeout(Clock::duration d) { return Ctx{Clock::now() + d, {}}; }
  static Ctx WithStop(std::stop_token token) { return Ctx{std::nullopt, std::move(token)}; }

  bool Stopped() const { return stop.stop_requested(); }
  bool Expired() const { return deadline && Clock::now() >= *deadline; }
  bool Done() const { return Stopped() || Expired(); }

  // Why the context ended; only meaningful once Done().
  Error Why() const {
    return Stopped() ? Error("context canceled") : Error("context deadline exceeded", ErrorKind::kTimeout);
  }

  // The earlier of `t` and the deadline.
  Clock::time_point Bound(Clock::time_point t) const { return deadline && *deadline < t ? *deadline : t; }

  // A context with the same stop token whose deadline is at most `t`.
  Ctx Narrowed(Clock::time_point t) const { return Ctx{Bound(t), stop}; }
};

}  // namespace ordanix
