// Runs a function on every way out of the scope it is declared in, so that a
// leased resource goes back once instead of by a call before each return.
//
//   pool.Take(slot);
//   base::ScopeGuard giveBack([&] { pool.Give(slot); });
#pragma once

#include <utility>

namespace ordanix::base {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() { fn_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F fn_;
};

}  // namespace ordanix::base
