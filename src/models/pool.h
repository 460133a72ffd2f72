// The connection pool of an engine and its limits:
//
//   - at most maxOpen connections open (0 or less: no limit), opened on demand;
//   - at most maxIdle kept idle (0 or less: none; never more than maxOpen);
//   - a connection coming back goes to the longest waiting caller first, and only
//     then to the idle list or is closed;
//   - a wait for a free connection is bounded (30 s by default);
//   - a connection that broke is closed, never handed out again, and the
//     statement that found it broken runs once more on a freshly opened one;
//   - idle connections are handed out as they are, without a ping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "models/sql_driver.h"

namespace ordanix::models {

inline constexpr std::chrono::seconds kWaitTimeout{30};

struct PoolStats {
  int64_t open = 0;
  int64_t idle = 0;
  int64_t inUse = 0;
  int64_t waiting = 0;
  int64_t waitCount = 0;      // callers that had to wait, in all
  int64_t brokenClosed = 0;   // connections closed because they broke
};

class Pool {
 public:
  explicit Pool(std::unique_ptr<Connector> connector);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void SetMaxOpenConns(int64_t n);
  void SetMaxIdleConns(int64_t n);
  void SetWaitTimeout(std::chrono::milliseconds d);
  // The statement bound of the connections opened from now on.
  void SetStatementTimeout(std::chrono::milliseconds d) { connector_->SetStatementTimeout(d); }
  // The schema made current on every connection opened from now on.
  void SetSchema(std::string schema);
  Dialect dialect() const { return connector_->dialect(); }

  // Runs one statement; retried once on a fresh connection when its connection broke.
  DriverResult<Rows> Exec(std::string_view query, const Args& args);
  // The same for a query whose rows go to `sink` (reset before the repeat).
  DriverResult<int64_t> Query(std::string_view query, const Args& args, RowSink& sink);
  // A batch on one connection (Conn::QueryBatch); the whole batch runs once more
  // on a fresh connection (sinks reset) when its connection broke.
  DriverResult<StatementErrors> QueryBatch(std::span<const Statement> statements);
  // One exchange with the database on a pooled connection.
  Status Ping();

  PoolStats Stats() const;

 private:
  struct Waiter;
  // A connection taken from the pool; given back by Release.
  Result<std::unique_ptr<Conn>> Acquire(bool fresh);
  void Release(std::unique_ptr<Conn> conn);
  // With mu_ held: a slot left by a closed connection goes to the first waiter.
  void PassSlotLocked();
  int64_t IdleCapLocked() const;
  void TrimIdleLocked();
  Result<std::unique_ptr<Conn>> OpenReserved();

  const std::unique_ptr<Connector> connector_;

  mutable std::mutex mu_;  // guards everything below
  std::string schema_;
  int64_t maxOpen_ = 0;
  int64_t maxIdle_ = 2;
  std::chrono::milliseconds waitTimeout_ = kWaitTimeout;
  int64_t numOpen_ = 0;  // open plus being opened
  std::deque<std::unique_ptr<Conn>> idle_;
  std::deque<Waiter*> waiters_;
  int64_t waitCount_ = 0;
  int64_t brokenClosed_ = 0;
};

}  // namespace ordanix::models
