// Task execution on threads that are started on demand, reused, and ended when idle.
//
// Executor runs every task at once: an idle worker takes it, or a new thread is
// started for it (a burst of 2,000 tasks means 2,000 threads, never a queue behind
// busy workers). BoundedPool caps the tasks running at once; a submitter that finds
// it full waits, and SubmitOrWake also wakes when a watched queue has items, so a
// loop that both submits to the pool and drains a result queue never waits on the
// workers that fill that queue. BoundedQueue is that queue.
//
//   runtime::Executor runs({.stackSize = 256 * 1024});
//   if (auto ok = runs.Submit([] { runOnce(); }); !ok) log(ok.error());
//
//   runtime::BoundedQueue<Result> results(2000);
//   runtime::BoundedPool pool({.capacity = 5, .idleTimeout = std::chrono::seconds(12)});
//   std::function<void()> job = [&] { (void)results.Push(work(), Ctx::Background()); };
//   for (;;) {
//     auto how = pool.SubmitOrWake(job, results, ctx);
//     if (!how) break;                                   // stopped or ctx done
//     if (*how == runtime::SubmitOutcome::kSubmitted) break;
//     while (auto r = results.TryPop()) take(*r);        // room for the workers
//   }
//
// Stop() (and the destructor) refuses new tasks, waits for the running ones and
// joins every thread. It must not be called from one of the workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ordanix::runtime {

namespace detail {
class Workers;
}

struct ExecutorOptions {
  std::size_t stackSize = 0;                      // bytes per thread; 0 = the system default
  std::chrono::milliseconds idleTimeout{60000};  // an idle worker ends after this
  // Shown by top -H and the stacks route (at most 15 characters are kept);
  // without it a worker would carry the name of the thread that started it.
  const char* threadName = "executor";
};

class Executor {
 public:
  explicit Executor(ExecutorOptions options = {});
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Starts `task` now, on an idle worker or a new thread. Fails after Stop(), or
  // when no thread can be started and none is alive to take the task later.
  // A task must not throw.
  Status Submit(std::function<void()> task);

  // Starts every task of `tasks` now, as Submit would each, at a fraction of the
  // cost for many. On success `tasks` is left empty; on failure it keeps the tasks
  // that were not started.
  Status SubmitAll(std::vector<std::function<void()>>& tasks);

  void Stop();

  std::size_t Threads() const;  // threads alive
  std::size_t Idle() const;     // of those, waiting for a task

 private:
  std::unique_ptr<detail::Workers> workers_;
};

// A queue that a waiter can watch for items without popping: BoundedQueue is one.
class QueueWatch {
 public:
  bool HasItems() const { return size_.load(std::memory_order_acquire) > 0; }

  // While registered, `wake` is called (without the queue's own lock held) after
  // every push.
  struct Listener {
    std::function<void()> wake;
  };
  void AddListener(Listener* l);
  void RemoveListener(Listener* l);

 protected:
  void notifyListeners();
  std::atomic<std::size_t> size_{0};

 private:
  std::mutex listenersMu_;  // guards listeners_
  std::vector<Listener*> listeners_;
};

struct BoundedPoolOptions {
  std::size_t capacity = 5;                       // tasks running at once
  std::chrono::milliseconds idleTimeout{12000};  // an idle worker ends after this
  std::size_t stackSize = 0;                      // bytes per thread; 0 = the system default
  const char* threadName = "pool";                // as ExecutorOptions::threadName
};

enum class SubmitOutcome {
  kSubmitted,   // the task runs
  kWatchReady,  // the watched queue has items; the task was not taken
};

class BoundedPool {
 public:
  explicit BoundedPool(BoundedPoolOptions options = {});
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Runs `task` once fewer than Capacity() tasks run; waits for that within `ctx`.
  // Fails after Stop(), when `ctx` ends first, or when no thread can be started.
  Status Submit(std::function<void()> task, const Ctx& ctx);

  // As Submit, but returns kWatchReady as soon as `watch` has items while waiting
  // (also at once). `task` is moved from only when the outcome is kSubmitted.
  Result<SubmitOutcome> SubmitOrWake(std::function<void()>& task, QueueWatch& watch, const Ctx& ctx);

  // A smaller capacity lets running tasks finish; surplus workers end as they go idle.
  // A capacity of 0 is taken as 1.
  void Resize(std::size_t capacity);

  void Stop();

  std::size_t Capacity() const;
  std::size_t Running() const;  // tasks running now
  std::size_t Threads() const;

 private:
  std::unique_ptr<detail::Workers> workers_;
};

// A FIFO of at most `capacity` items. Push waits for room and Pop for an item, each
// within a context.
template <class T>
class BoundedQueue : public QueueWatch {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  Status Push(T item, const Ctx& ctx) {
    {
      std::unique_lock lock(mu_);
      if (!waitFor(lock, notFull_, ctx, [&] { return items_.size() < capacity_; })) return Fail(ctx.Why());
      items_.push_back(std::move(item));
      size_.store(items_.size(), std::memory_order_release);
    }
    notEmpty_.notify_one();
    notifyListeners();
    return {};
  }

  // False when full.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      size_.store(items_.size(), std::memory_order_release);
    }
    notEmpty_.notify_one();
    notifyListeners();
    return true;
  }

  Result<T> Pop(const Ctx& ctx) {
    std::unique_lock lock(mu_);
    if (!waitFor(lock, notEmpty_, ctx, [&] { return !items_.empty(); })) return Fail(ctx.Why());
    return takeLocked(lock);
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return takeLocked(lock);
  }

  std::size_t Size() const { return size_.load(std::memory_order_acquire); }
  std::size_t Capacity() const { return capacity_; }

 private:
  template <class Pred>
  static bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, const Ctx& ctx,
                      Pred ready) {
    if (ready()) return true;
    if (ctx.deadline) return cv.wait_until(lock, ctx.stop, *ctx.deadline, ready);
    return cv.wait(lock, ctx.stop, ready);
  }

  T takeLocked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_release);
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  std::mutex mu_;  // guards items_
  std::condition_variable_any notEmpty_, notFull_;
  std::deque<T> items_;
};

}  // namespace ordanix::runtime
