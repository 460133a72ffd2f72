// A driver of our own for tests of the pool and the queries: it records every
// statement, can be told to fail opening, to report the next statements as run on
// a broken connection, and to hold each statement for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/sql_driver.h"

namespace ordanix::models::testing {

struct FakeState {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> execs{0};
  std::atomic<int> pings{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<bool> failOpen{false};
  std::atomic<int> breakNext{0};     // this many statements fail as "connection lost"
  std::atomic<bool> failQuery{false}; // statements fail, the connection stays good
  std::chrono::milliseconds hold{0};

  std::mutex mu;  // guards the records below
  std::vector<std::string> queries;
  std::vector<Args> args;
  std::vector<std::string> schemas;  // the schema each opened connection got
  Rows reply;                        // what every successful statement returns
};

class FakeConnector final : public Connector {
 public:
  FakeConnector(std::shared_ptr<FakeState> state, Dialect dialect) : state_(std::move(state)), dialect_(dialect) {}
  Dialect dialect() const override { return dialect_; }
  Result<std::unique_ptr<Conn>> Open(std::string_view schema) override;

 private:
  std::shared_ptr<FakeState> state_;
  Dialect dialect_;
};

}  // namespace ordanix::models::testing
