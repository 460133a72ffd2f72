// The elastic executor and the bounded pool share one worker set.
//
// DESIGN: each worker has its own hand-off slot and parking word, so a submit
// wakes exactly the worker it gives the task to (no thundering herd, no shared
// queue to contend on). Idle workers wait in a LIFO stack: the most recently busy
// one is reused first, and the ones at the bottom reach their idle time-out and
// end. A wake-up costs the waker a system call and often its CPU, so a burst is
// not woken by its submitter alone: while a woken worker has not yet started its
// task, later hand-offs are only queued, and each woken worker wakes a few of
// them before it runs its own task, so the wake-ups spread over the cores as a
// tree. SubmitAll hands a whole burst over under one lock into a list that the
// caller and every worker woken from it take wake-ups from, without the lock
// (a fixed tree would make each level wait for a CPU in turn). Threads are
// plain pthreads because std::thread cannot set a stack size.
// An ending worker records its handle; a later spawn or Stop joins it, so no
// thread is ever detached. A shared queue exists only for the rare case that
// pthread_create fails while other workers are alive to take its tasks.
#include "runtime/executor.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <string>

namespace ordanix::runtime {
namespace detail {
namespace {

// One waiter, many wakers, at most one wake-up per wait. Unlike std::binary_semaphore
// (libstdc++ spins with sched_yield before it sleeps, and always makes the wake
// call), the waiter sleeps at once and a waker calls the kernel only when the
// waiter is asleep. The atomics carry the ordering; the futex only sleeps.
class Parker {
 public:
  void Unpark() {
    if (state_.exchange(kSignalled, std::memory_order_release) == kSleeping)
      syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // True when woken, false when `limit` passed first.
  bool ParkFor(std::chrono::nanoseconds limit) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    auto ns = static_cast<std::int64_t>(deadline.tv_nsec) + limit.count();
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    return park(&deadline);
  }
  void Park() { (void)park(nullptr); }  // without a deadline it returns only when woken

 private:
  static constexpr std::uint32_t kEmpty = 0, kSignalled = 1, kSleeping = 2;

  bool park(const timespec* deadline) {
    for (;;) {
      std::uint32_t s = kEmpty;
      if (!state_.compare_exchange_strong(s, kSleeping, std::memory_order_acquire)) {
        if (s == kSignalled) {
          state_.store(kEmpty, std::memory_order_relaxed);
          return true;
        }
      }
      // FUTEX_WAIT_BITSET takes an absolute time, so EINTR (SIGPROF) costs no drift.
      long rc = syscall(SYS_futex, &state_, FUTEX_WAIT_BITSET_PRIVATE, kSleeping, deadline, nullptr,
                        FUTEX_BITSET_MATCH_ANY);
      if (rc == -1 && errno == ETIMEDOUT) {
        s = kSleeping;
        if (state_.compare_exchange_strong(s, kEmpty, std::memory_order_acquire)) return false;
        // Woken just as the time ran out: the signal is ours.
        state_.store(kEmpty, std::memory_order_relaxed);
        return true;
      }
    }
  }

  std::atomic<std::uint32_t> state_{kEmpty};
};

// How many queued hand-offs a woken worker wakes before running its task.
constexpr std::size_t kWakeFanOut = 4;
// Threads each new thread of a burst starts before its own task.
constexpr std::size_t kStartFanOut = 2;

}  // namespace

class Workers {
 public:
  Workers(std::size_t limit, std::chrono::milliseconds idleTimeout, std::size_t stackSize, const char* name)
      : limit_(limit ? limit : 1), idleTimeout_(idleTimeout), stackSize_(stackSize), name_(name ? name : "") {}
  ~Workers() { Stop(); }

  // Waits for room within `ctx` (bounded pools only), also waking when `watch` has items.
  Result<SubmitOutcome> Submit(std::function<void()>& task, const Ctx* ctx, QueueWatch* watch) {
    std::unique_lock lock(mu_);
    if (ctx) {
      auto ready = [&] { return stopping_ || busy_ < limit_ || (watch && watch->HasItems()); };
      if (!ready()) {
        QueueWatch::Listener listener;
        if (watch) {
          // The listener takes mu_ so a push between our check and our wait is not lost;
          // it is registered without mu_ held, the order push paths use too.
          listener.wake = [this] {
            std::lock_guard l(mu_);
            room_.notify_all();
          };
          lock.unlock();
          watch->AddListener(&listener);
          lock.lock();
        }
        ++roomWaiters_;
        bool ok = ctx->deadline ? room_.wait_until(lock, ctx->stop, *ctx->deadline, ready)
                                : room_.wait(lock, ctx->stop, ready);
        --roomWaiters_;
        if (watch) {
          lock.unlock();
          watch->RemoveListener(&listener);
          lock.lock();
        }
        if (!ok) return Fail(ctx->Why());
      }
      if (!stopping_ && busy_ >= limit_) return SubmitOutcome::kWatchReady;
    }
    if (stopping_) return Fail("executor stopped", ErrorKind::kUnavailable);

    ++busy_;
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      w->hasTask = true;
      handOffLocked(w, lock);
      return SubmitOutcome::kSubmitted;
    }
    ++live_;
    std::vector<pthread_t> ended;
    ended.swap(ended_);
    lock.unlock();
    joinAll(ended);

    auto* w = new Worker;
    w->owner = this;
    w->task = std::move(task);
    w->hasTask = true;
    int rc = startThread(w);
    if (rc == 0) return SubmitOutcome::kSubmitted;

    lock.lock();
    --live_;
    if (!idle_.empty()) {  // a worker went idle meanwhile
      Worker* idle = idle_.back();
      idle_.pop_back();
      idle->task = std::move(w->task);
      idle->hasTask = true;
      delete w;
      handOffLocked(idle, lock);
      return SubmitOutcome::kSubmitted;
    }
    if (live_ > 0) {
      // Someone alive takes it when its current task ends.
      overflow_.push_back(std::move(w->task));
      delete w;
      return SubmitOutcome::kSubmitted;
    }
    --busy_;
    task = std::move(w->task);
    delete w;
    if (live_ == 0) allEnded_.notify_all();
    return Fail(ErrnoError("start a worker thread", rc));
  }

  // Elastic executors only. The idle workers are handed their tasks under one lock
  // and woken as a tree; the rest get threads of their own.
  Status SubmitAll(std::vector<std::function<void()>>& tasks) {
    std::size_t taken = 0;
    // The workers handed a task here wake each other from this list, without the
    // lock that every other hand-off and every ending task takes.
    auto list = std::make_shared<WakeList>();
    list->workers.reserve(tasks.size());
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Fail("executor stopped", ErrorKind::kUnavailable);
      for (; taken < tasks.size() && !idle_.empty(); ++taken) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->task = std::move(tasks[taken]);
        w->hasTask = true;
        w->wakeList = list;
        list->workers.push_back(w);
        ++busy_;
      }
    }
    while (list->WakeNext()) {
    }
    Status status;
    if (tasks.size() - taken > kStartFanOut) {
      // Threads for the rest: each new one starts the next few before its own task,
      // so a burst's threads are created on many CPUs at once, not one by one here.
      auto starts = std::make_shared<StartList>();
      starts->tasks.assign(std::make_move_iterator(tasks.begin() + static_cast<std::ptrdiff_t>(taken)),
                           std::make_move_iterator(tasks.end()));
      tasks.clear();
      if (auto r = startMore(starts); !r) {
        // Nothing could be started: the tasks no thread claimed go back to the caller.
        status = Fail(r.error());
        for (std::size_t i = starts->next.exchange(starts->tasks.size()); i < starts->tasks.size(); ++i)
          tasks.push_back(std::move(starts->tasks[i]));
        std::lock_guard lock(starts->mu);
        for (std::size_t i : starts->unstarted) tasks.push_back(std::move(starts->tasks[i]));
        starts->unstarted.clear();
      }
      return status;
    }
    for (; taken < tasks.size(); ++taken) {
      if (auto r = Submit(tasks[taken], nullptr, nullptr); !r) {
        status = Fail(r.error());
        break;
      }
    }
    tasks.erase(tasks.begin(), tasks.begin() + static_cast<std::ptrdiff_t>(taken));
    return status;
  }

  void Resize(std::size_t limit) {
    std::vector<Worker*> surplus;
    {
      std::lock_guard lock(mu_);
      limit_ = limit ? limit : 1;
      while (live_ - surplus.size() > limit_ && !idle_.empty()) {
        Worker* w = idle_.front();  // the longest idle
        idle_.erase(idle_.begin());
        w->quit = true;
        surplus.push_back(w);
      }
    }
    for (Worker* w : surplus) w->parker.Unpark();
    room_.notify_all();
  }

  void Stop() {
    std::vector<pthread_t> ended;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      for (Worker* w : idle_) {
        w->quit = true;
        w->parker.Unpark();
      }
      idle_.clear();
      room_.notify_all();
      allEnded_.wait(lock, [&] { return live_ == 0; });
      ended.swap(ended_);
    }
    joinAll(ended);
  }

  std::size_t Limit() const {
    std::lock_guard lock(mu_);
    return limit_;
  }
  std::size_t Busy() const {
    std::lock_guard lock(mu_);
    return busy_;
  }
  std::size_t Live() const {
    std::lock_guard lock(mu_);
    return live_;
  }
  std::size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  struct WakeList;
  struct Worker {
    Workers* owner = nullptr;
    // Unparked once per hand-off or quit, after the slot below was written under
    // owner->mu_.
    Parker parker;
    std::function<void()> task;
    bool hasTask = false;
    bool quit = false;
    // Handed its task by SubmitAll: helps to wake the rest of that list.
    std::shared_ptr<WakeList> wakeList;
  };

  struct WakeList {
    std::vector<Worker*> workers;  // written before the first wake-up, then read-only
    std::atomic<std::size_t> next{0};
    bool WakeNext() {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= workers.size()) return false;
      workers[i]->parker.Unpark();
      return true;
    }
  };

  // Tasks of a burst that found no idle worker; each is claimed once through `next`.
  struct StartList {
    std::vector<std::function<void()>> tasks;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::vector<std::size_t> unstarted;  // claimed, but Submit refused them
  };

  // Claims up to kStartFanOut tasks of `list` and gives each a thread that first
  // does the same. Fails only when a claimed task could not be submitted at all
  // (stopping, or no thread at all); its index is then kept in `unstarted`.
  Status startMore(const std::shared_ptr<StartList>& list) {
    for (std::size_t n = 0; n < kStartFanOut; ++n) {
      const std::size_t i = list->next.fetch_add(1, std::memory_order_relaxed);
      if (i >= list->tasks.size()) return {};
      std::function<void()> start = [this, list, i] {
        (void)startMore(list);  // on a worker: a failure means the executor stops
        std::function<void()> own = std::move(list->tasks[i]);
        own();
      };
      if (auto r = Submit(start, nullptr, nullptr); !r) {
        std::lock_guard lock(list->mu);
        list->unstarted.push_back(i);
        return Fail(r.error());
      }
    }
    return {};
  }

  // `w` was given a task. Wakes it, unless a woken worker that has not yet started
  // its own task will: then the wake-up is only queued. Unlocks `lock`.
  void handOffLocked(Worker* w, std::unique_lock<std::mutex>& lock) {
    if (waking_ > 0) {
      toWake_.push_back(w);
      lock.unlock();
      return;
    }
    ++waking_;
    lock.unlock();
    w->parker.Unpark();
  }

  // On a woken worker: passes queued wake-ups on, then takes its task.
  std::function<void()> takeTask(Worker* w, std::unique_lock<std::mutex>& lock) {
    if (w->wakeList) {
      // The slots were written before the wake-up that reached this worker.
      auto list = std::move(w->wakeList);
      for (std::size_t i = 0; i < kWakeFanOut && list->WakeNext(); ++i) {
      }
      std::function<void()> task = std::move(w->task);
      w->hasTask = false;
      return task;
    }
    Worker* next[kWakeFanOut];
    std::size_t n = 0;
    lock.lock();
    --waking_;
    while (n < kWakeFanOut && !toWake_.empty()) {
      // Newest first: a lone task handed over while a burst is being woken is not
      // held behind the whole burst (and when the burst ends matters, not its order).
      next[n++] = toWake_.back();
      toWake_.pop_back();
    }
    waking_ += n;
    std::function<void()> task = std::move(w->task);
    w->hasTask = false;
    lock.unlock();
    for (std::size_t i = 0; i < n; ++i) next[i]->parker.Unpark();
    return task;
  }

  static void* threadMain(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    if (!w->owner->name_.empty()) pthread_setname_np(pthread_self(), w->owner->name_.c_str());
    w->owner->run(w);
    return nullptr;
  }

  int startThread(Worker* w) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize_ > 0) pthread_attr_setstacksize(&attr, std::max<std::size_t>(stackSize_, PTHREAD_STACK_MIN));
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &Workers::threadMain, w);
    pthread_attr_destroy(&attr);
    return rc;
  }

  static void joinAll(const std::vector<pthread_t>& threads) {
    for (pthread_t t : threads) pthread_join(t, nullptr);
  }

  void run(Worker* w) {
    std::function<void()> task = std::move(w->task);
    w->hasTask = false;
    std::unique_lock lock(mu_, std::defer_lock);
    for (;;) {
      task();
      task = nullptr;  // captured state dies on this thread, before it counts as free
      lock.lock();
      --busy_;
      if (!overflow_.empty()) {
        task = std::move(overflow_.front());  // counted as busy when it was submitted
        overflow_.pop_front();
        lock.unlock();
        continue;
      }
      if (roomWaiters_ > 0) room_.notify_one();
      if (stopping_ || live_ > limit_) break;
      idle_.push_back(w);
      lock.unlock();
      if (!w->parker.ParkFor(idleTimeout_)) {
        lock.lock();
        if (!w->hasTask && !w->quit) {
          idle_.erase(std::find(idle_.begin(), idle_.end(), w));
          break;
        }
        // Handed a task (or told to quit) just as the time ran out: its wake-up
        // comes (a queued one from a woken worker).
        lock.unlock();
        w->parker.Park();
      }
      if (w->quit) {
        lock.lock();
        break;
      }
      task = takeTask(w, lock);
    }
    --live_;
    ended_.push_back(pthread_self());
    if (live_ == 0) allEnded_.notify_all();
    lock.unlock();
    delete w;
  }

  mutable std::mutex mu_;  // guards every field below and each Worker's slot
  std::condition_variable_any room_;        // busy_ < limit_, or stopping_
  std::size_t roomWaiters_ = 0;             // submitters waiting on room_
  std::condition_variable allEnded_;        // live_ == 0
  std::vector<Worker*> idle_;               // waiting workers, most recent last
  std::vector<Worker*> toWake_;             // given a task, wake-up queued
  std::size_t waking_ = 0;                  // woken with a task, not yet passed toWake_ on
  std::deque<std::function<void()>> overflow_;
  std::vector<pthread_t> ended_;            // ended workers not yet joined
  std::size_t live_ = 0;                    // threads started and not ended
  std::size_t busy_ = 0;                    // tasks accepted and not finished
  std::size_t limit_;
  bool stopping_ = false;
  const std::chrono::milliseconds idleTimeout_;
  const std::size_t stackSize_;
  const std::string name_;
};

}  // namespace detail

Executor::Executor(ExecutorOptions options)
    : workers_(std::make_unique<detail::Workers>(SIZE_MAX, options.idleTimeout, options.stackSize,
                                                options.threadName)) {}
Executor::~Executor() { Stop(); }

Status Executor::Submit(std::function<void()> task) {
  auto r = workers_->Submit(task, nullptr, nullptr);
  if (!r) return Fail(r.error());
  return {};
}

Status Executor::SubmitAll(std::vector<std::function<void()>>& tasks) { return workers_->SubmitAll(tasks); }

void Executor::Stop() { workers_->Stop(); }
std::size_t Executor::Threads() const { return workers_->Live(); }
std::size_t Executor::Idle() const { return workers_->Idle(); }

void QueueWatch::AddListener(Listener* l) {
  std::lock_guard lock(listenersMu_);
  listeners_.push_back(l);
}

void QueueWatch::RemoveListener(Listener* l) {
  std::lock_guard lock(listenersMu_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
}

void QueueWatch::notifyListeners() {
  std::lock_guard lock(listenersMu_);
  for (Listener* l : listeners_) l->wake();
}

BoundedPool::BoundedPool(BoundedPoolOptions options)
    : workers_(std::make_unique<detail::Workers>(options.capacity, options.idleTimeout, options.stackSize,
                                                options.threadName)) {}
BoundedPool::~BoundedPool() { Stop(); }

Status BoundedPool::Submit(std::function<void()> task, const Ctx& ctx) {
  auto r = workers_->Submit(task, &ctx, nullptr);
  if (!r) return Fail(r.error());
  return {};
}

Result<SubmitOutcome> BoundedPool::SubmitOrWake(std::function<void()>& task, QueueWatch& watch, const Ctx& ctx) {
  return workers_->Submit(task, &ctx, &watch);
}

void BoundedPool::Resize(std::size_t capacity) { workers_->Resize(capacity); }
void BoundedPool::Stop() { workers_->Stop(); }
std::size_t BoundedPool::Capacity() const { return workers_->Limit(); }
std::size_t BoundedPool::Running() const { return workers_->Busy(); }
std::size_t BoundedPool::Threads() const { return workers_->Live(); }

}  // namespace ordanix::runtime
