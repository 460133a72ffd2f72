// The lock section of the daemon's own metrics (see lock_metrics.h).
#include "redis/lock_metrics.h"

#include <array>
#include <string>

#include "telemetry/own_metrics.h"

namespace ordanix::redis {
namespace {

using namespace telemetry::own;

// Counts lock attempts in a table of back end by outcome and turns that table into one labelled
// counter family when metrics are collected. CountLock adds to a cell, and Collect walks the same
// cells. These two lists set the table's size and the index order for both, so a new enumerator
// needs its entry here and its text in Label.
constexpr std::array kBackends{LockBackend::kRedis, LockBackend::kRedlock};
constexpr std::array kLockOutcomes{LockOutcome::kAcquired, LockOutcome::kBusy, LockOutcome::kError,
                                   LockOutcome::kCanceled};

struct Locks final : telemetry::OwnSection {
  void Collect(std::vector<prometheus::MetricFamily>& out) const override {
    auto lockFamily = Family("ordanix_lock_acquisitions_total", "Distributed-lock acquisitions by back end and outcome.",
                             prometheus::MetricType::Counter);
    for (std::size_t b = 0; b < kBackends.size(); ++b) {
      for (std::size_t o = 0; o < kLockOutcomes.size(); ++o) {
        // Cells still at zero are passed on too, giving 2 x 4 = 8 samples from the first scrape.
        CounterSample(lockFamily,
                      {{"backend", std::string(Label(kBackends[b]))}, {"outcome", std::string(Label(kLockOutcomes[o]))}},
                      counts[b][o]);
      }
    }
    out.push_back(std::move(lockFamily));
  }

  // Rows follow kBackends and columns kLockOutcomes: kRedlock with kBusy is counts[1][1].
  std::array<std::array<Relaxed, kLockOutcomes.size()>, kBackends.size()> counts{};
};

Locks& section() { return telemetry::OwnSectionOf<Locks, telemetry::OwnOrder::kLocks>(); }

// Added at start, so that a scrape shows the family before the first attempt.
[[maybe_unused]] const bool kAdded = (section(), true);

}  // namespace

std::string_view Label(LockBackend b) {
  switch (b) {
    case LockBackend::kRedis: return "redis";
    case LockBackend::kRedlock: return "redlock";
  }
  return "unknown";
}

std::string_view Label(LockOutcome o) {
  switch (o) {
    case LockOutcome::kAcquired: return "acquired";
    case LockOutcome::kBusy: return "busy";
    case LockOutcome::kError: return "error";
    case LockOutcome::kCanceled: return "canceled";
  }
  return "unknown";
}

void CountLock(LockBackend backend, LockOutcome outcome) {
  // Relaxed adds lose no increments but order nothing between cells, so a scrape may see a later
  // attempt without an earlier one.
  section().counts[IndexOf(kBackends, backend)][IndexOf(kLockOutcomes, outcome)].fetch_add(1, kRelaxed);
}

}  // namespace ordanix::redis
