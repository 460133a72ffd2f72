// Whether the console's database answers: one ping per scrape.
#pragma once

#include <memory>

#include "base/error.h"
#include "metric/client/stats.h"
#include "models/db_driver.h"

namespace ordanix::metric::client {

class DbClient {
 public:
  // `dbDriver` may hold no engine (the database did not open at start).
  explicit DbClient(std::shared_ptr<const models::DBDriver> dbDriver) : dbDriver_(std::move(dbDriver)) {}
  // Active 1 and no error when the ping succeeded, else Active 0 and the error.
  // Without an engine nothing is sent.
  std::pair<DbStats, Status> GetDbStats() const;

 private:
  std::shared_ptr<const models::DBDriver> dbDriver_;
};

}  // namespace ordanix::metric::client
