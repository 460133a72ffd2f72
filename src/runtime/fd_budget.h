// A count of descriptors that one kind of work may hold at once, shared by all
// its users, and the share of the process's descriptor limit such work gets.
//
// Takers wait in arrival order, each within its own context, so that one busy
// user cannot starve the others and nobody waits past its own deadline. A lease
// gives its descriptors back when it goes out of scope.
//
//   DescriptorBudget budget(ProbeShare(DescriptorLimit()));
//   auto lease = budget.Acquire(1, ctx);
//   if (!lease) return cut(lease.error());   // the context ended first
//   startProbe(std::move(*lease));           // released where the probe ends
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace ordanix {

class DescriptorBudget {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Reset();
        budget_ = std::exchange(o.budget_, nullptr);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Reset(); }

    size_t Count() const { return n_; }
    void Reset();

   private:
    friend class DescriptorBudget;
    Lease(DescriptorBudget* budget, size_t n) : budget_(budget), n_(n) {}
    DescriptorBudget* budget_ = nullptr;
    size_t n_ = 0;
  };

  // A capacity below 1 is taken as 1.
  explicit DescriptorBudget(size_t capacity);
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // Waits in turn until `n` descriptors are free (at most the capacity is asked
  // for), within `ctx`; fails with ctx.Why() when the context ends first.
  Result<Lease> Acquire(size_t n, const Ctx& ctx);

  size_t Capacity() const { return capacity_; }
  size_t InUse() const;
  // The most ever held at once.
  size_t Peak() const;
  // Takers waiting now.
  size_t Waiting() const;

 private:
  struct Waiter {
    size_t n = 0;
    bool granted = false;
    std::condition_variable_any cv;
  };
  void Release(size_t n);
  void GrantLocked();

  const size_t capacity_;
  mutable std::mutex lock_;  // guards used_, peak_, queue_ and each waiter's granted
  size_t used_ = 0;
  size_t peak_ = 0;
  std::list<Waiter*> queue_;  // in arrival order
};

// The soft limit on open descriptors now in force (1024 when it cannot be read,
// the usual default).
size_t DescriptorLimit();

// The share of a descriptor limit that node-check probes may hold: half of it,
// and never more than leaves 1024 for the rest of the daemon (the API's
// connections, kept RPC connections, the log, the key file, database pools,
// child processes' pipes); at least 16, so that a low limit still probes.
size_t ProbeShare(size_t limit);

}  // namespace ordanix
