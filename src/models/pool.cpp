// The engine's connection pool; see pool.h for the rules it keeps.
#include "models/pool.h"

#include <fmt/format.h>

#include <algorithm>

namespace ordanix::models {

// A caller waiting for a connection: either one is handed to it, or it is given
// the right to open one (a slot another connection left).
struct Pool::Waiter {
  std::condition_variable cv;
  std::unique_ptr<Conn> handed;
  bool mayOpen = false;
};

Pool::Pool(std::unique_ptr<Connector> connector) : connector_(std::move(connector)) {}

Pool::~Pool() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
    numOpen_ -= static_cast<int64_t>(idle.size());
  }
}

void Pool::SetMaxOpenConns(int64_t n) {
  std::lock_guard lock(mu_);
  maxOpen_ = n;
  TrimIdleLocked();
}

void Pool::SetMaxIdleConns(int64_t n) {
  std::lock_guard lock(mu_);
  maxIdle_ = n;
  TrimIdleLocked();
}

// Closes the oldest idle connections above the cap (set-up time: closing under
// the lock is acceptable there).
void Pool::TrimIdleLocked() {
  while (static_cast<int64_t>(idle_.size()) > IdleCapLocked()) {
    idle_.pop_front();
    --numOpen_;
  }
}

void Pool::SetSchema(std::string schema) {
  std::lock_guard lock(mu_);
  schema_ = std::move(schema);
}

void Pool::SetWaitTimeout(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  waitTimeout_ = d;
}

int64_t Pool::IdleCapLocked() const {
  if (maxIdle_ <= 0) return 0;
  if (maxOpen_ > 0) return std::min(maxIdle_, maxOpen_);
  return maxIdle_;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.open = numOpen_;
  s.idle = static_cast<int64_t>(idle_.size());
  s.inUse = numOpen_ - s.idle;
  s.waiting = static_cast<int64_t>(waiters_.size());
  s.waitCount = waitCount_;
  s.brokenClosed = brokenClosed_;
  return s;
}

// Opens a connection for a slot already counted in numOpen_.
Result<std::unique_ptr<Conn>> Pool::OpenReserved() {
  std::string schema;
  {
    std::lock_guard lock(mu_);
    schema = schema_;
  }
  auto conn = connector_->Open(schema);
  if (!conn) {
    std::lock_guard lock(mu_);
    --numOpen_;
    PassSlotLocked();
  }
  return conn;
}

void Pool::PassSlotLocked() {
  if (waiters_.empty()) return;
  if (maxOpen_ > 0 && numOpen_ >= maxOpen_) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->mayOpen = true;
  ++numOpen_;
  w->cv.notify_one();
}

Result<std::unique_ptr<Conn>> Pool::Acquire(bool fresh) {
  std::unique_lock lock(mu_);
  if (!fresh && !idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return conn;
  }
  if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
    ++numOpen_;
    lock.unlock();
    return OpenReserved();
  }

  Waiter w;
  waiters_.push_back(&w);
  ++waitCount_;
  const auto deadline = std::chrono::steady_clock::now() + waitTimeout_;
  const bool done = w.cv.wait_until(lock, deadline, [&] { return w.handed != nullptr || w.mayOpen; });
  if (!done) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    return Fail(fmt::format("models: no free connection within {}s ({} open)",
                            std::chrono::duration_cast<std::chrono::seconds>(waitTimeout_).count(), numOpen_));
  }
  if (w.handed) return std::move(w.handed);
  lock.unlock();
  return OpenReserved();
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  if (!conn->Usable()) {
    --numOpen_;
    ++brokenClosed_;
    PassSlotLocked();
    lock.unlock();
    conn.reset();  // closed outside the lock
    return;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->handed = std::move(conn);
    w->cv.notify_one();
    return;
  }
  if (static_cast<int64_t>(idle_.size()) < IdleCapLocked()) {
    idle_.push_back(std::move(conn));
    return;
  }
  --numOpen_;
  lock.unlock();
  conn.reset();
}

DriverResult<Rows> Pool::Exec(std::string_view query, const Args& args) {
  DriverResult<Rows> result = std::unexpected(DriverError{Error("models: statement not run"), false});
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt never takes an idle connection: after a restart of the
    // database every idle one may be as dead as the first.
    auto conn = Acquire(attempt > 0);
    if (!conn) return std::unexpected(DriverError{conn.error(), false});
    result = (*conn)->Exec(query, args);
    Release(std::move(*conn));
    if (result || !result.error().broken) break;
  }
  return result;
}

DriverResult<int64_t> Pool::Query(std::string_view query, const Args& args, RowSink& sink) {
  DriverResult<int64_t> result = std::unexpected(DriverError{Error("models: statement not run"), false});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = Acquire(attempt > 0);
    if (!conn) return std::unexpected(DriverError{conn.error(), false});
    if (attempt > 0) sink.Reset();
    result = (*conn)->Query(query, args, sink);
    Release(std::move(*conn));
    if (result || !result.error().broken) break;
  }
  return result;
}

DriverResult<StatementErrors> Pool::QueryBatch(std::span<const Statement> statements) {
  DriverResult<StatementErrors> result = std::unexpected(DriverError{Error("models: statement not run"), false});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = Acquire(attempt > 0);
    if (!conn) return std::unexpected(DriverError{conn.error(), false});
    if (attempt > 0) {
      for (const Statement& st : statements) st.sink->Reset();
    }
    result = (*conn)->QueryBatch(statements);
    Release(std::move(*conn));
    if (result || !result.error().broken) break;
  }
  return result;
}

Status Pool::Ping() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = Acquire(attempt > 0);
    if (!conn) return Fail(conn.error());
    auto r = (*conn)->Ping();
    Release(std::move(*conn));
    if (r) return {};
    if (!r.error().broken || attempt > 0) return Fail(r.error().error);
  }
  return {};
}

}  // namespace ordanix::models
