// The descriptor budget: a counting semaphore whose takers are served in
// arrival order, each waiting on a condition of its own.
#include "runtime/fd_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace ordanix {

void DescriptorBudget::Lease::Reset() {
  if (budget_ && n_ > 0) budget_->Release(n_);
  budget_ = nullptr;
  n_ = 0;
}

DescriptorBudget::DescriptorBudget(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

Result<DescriptorBudget::Lease> DescriptorBudget::Acquire(size_t n, const Ctx& ctx) {
  n = std::clamp<size_t>(n, 1, capacity_);
  std::unique_lock guard(lock_);
  if (queue_.empty() && used_ + n <= capacity_) {
    used_ += n;
    peak_ = std::max(peak_, used_);
    return Lease(this, n);
  }
  Waiter w;
  w.n = n;
  const auto at = queue_.insert(queue_.end(), &w);
  const auto granted = [&w] { return w.granted; };
  if (ctx.deadline) {
    (void)w.cv.wait_until(guard, ctx.stop, *ctx.deadline, granted);  // the flag below decides
  } else {
    (void)w.cv.wait(guard, ctx.stop, granted);
  }
  if (w.granted) return Lease(this, n);  // the granter took it off the queue
  queue_.erase(at);
  GrantLocked();  // a smaller request behind this one may fit now
  return Fail(ctx.Done() ? ctx.Why() : Error("context canceled"));
}

void DescriptorBudget::Release(size_t n) {
  std::lock_guard guard(lock_);
  used_ -= std::min(n, used_);
  GrantLocked();
}

void DescriptorBudget::GrantLocked() {
  while (!queue_.empty() && used_ + queue_.front()->n <= capacity_) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    used_ += w->n;
    peak_ = std::max(peak_, used_);
    w->granted = true;
    w->cv.notify_one();  // under the lock: the waiter cannot leave (and take its cv) before
  }
}

size_t DescriptorBudget::InUse() const {
  std::lock_guard guard(lock_);
  return used_;
}

size_t DescriptorBudget::Peak() const {
  std::lock_guard guard(lock_);
  return peak_;
}

size_t DescriptorBudget::Waiting() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

size_t DescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == 0) return 1024;
  if (lim.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
  return static_cast<size_t>(lim.rlim_cur);
}

size_t ProbeShare(size_t limit) {
  constexpr size_t kLeftForTheRest = 1024;
  constexpr size_t kLeast = 16;
  const size_t share = std::min(limit / 2, limit > kLeftForTheRest ? limit - kLeftForTheRest : 0);
  return std::max(share, kLeast);
}

}  // namespace ordanix
