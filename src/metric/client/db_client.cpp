/*
 * Turns one database ping into a 0 or 1 figure paired with a status, testing the driver before the
 * engine it holds.
 */
#include "metric/client/db_client.h"

namespace ordanix::metric::client {

std::pair<DbStats, Status> DbClient::GetDbStats() const {
  if (!dbDriver_ || !dbDriver_->DB) {
    return {DbStats{0}, Fail("db: no database engine (the database did not open at start)", ErrorKind::kUnavailable)};
  }
  auto ping = dbDriver_->DB->Ping();
  if (!ping) return {DbStats{0}, Fail(ping.error())};
  return {DbStats{1}, Status{}};
}

}  // namespace ordanix::metric::client
