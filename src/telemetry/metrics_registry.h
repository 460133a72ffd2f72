// A metrics registry: the collectors of every module and the metric families
// built with prometheus-cpp's builders, gathered on each scrape and written in
// the text exposition format. The program makes the daemon's one (with the
// process metrics) and hands it to whoever registers on it or exposes it.
//
// prometheus-cpp's own Registry only holds families it built itself, so collectors
// of ours (which compute their figures when scraped) are kept beside it:
//
//   telemetry::Registry registry(/*withProcessMetrics=*/true);
//   registry.Register(std::make_shared<MyCollector>());
//   auto& hits = prometheus::BuildCounter().Name("ordanix_hits_total").Help("...")
//                    .Register(registry.Families()).Add({});
//   std::string text = registry.Exposition();
//
// A scrape collects every collectable at once, each on a thread of the
// registry's own executor (reused by the next scrape), so a
// slow one delays the answer by its own bound only, not by the sum of all. A
// scrape with a deadline answers by then with what has come: a collectable
// still at work is left out (a BoundedCollectable is handed the Ctx, so its
// fetches end by then too, or when the scrape is given up).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "base/context.h"
#include "base/error.h"

namespace ordanix::runtime {
class Executor;
}

namespace ordanix::telemetry {

// Content type of the text exposition format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// A collectable whose collection takes a bound: its deadline and its stop.
class BoundedCollectable : public prometheus::Collectable {
 public:
  virtual std::vector<prometheus::MetricFamily> CollectWithin(const Ctx& ctx) const = 0;
  std::vector<prometheus::MetricFamily> Collect() const override { return CollectWithin(Ctx::Background()); }
};

class Registry {
 public:
  // `withProcessMetrics`: also carry the process_* metrics read from /proc.
  explicit Registry(bool withProcessMetrics = false);
  // Waits for collections still running (a scrape that answered by its
  // deadline may have left some).
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collectable; refused when null or already registered.
  Status Register(std::shared_ptr<const prometheus::Collectable> collectable);
  // True when it was there.
  bool Unregister(const prometheus::Collectable* collectable);

  // Families built through prometheus-cpp's builders.
  prometheus::Registry& Families() { return *families_; }

  // Every collectable collected in parallel; families of one name merged (the
  // first one's help and type kept), sorted by name.
  std::vector<prometheus::MetricFamily> Gather() const { return Gather(Ctx::Background()); }
  // As Gather, answering by `ctx`'s deadline (and a little grace for fetches
  // bounded by the same deadline to report) or its stop, without the
  // collectables not done by then.
  std::vector<prometheus::MetricFamily> Gather(const Ctx& ctx) const;
  // Gather() in the text exposition format.
  std::string Exposition() const { return Exposition(Ctx::Background()); }
  std::string Exposition(const Ctx& ctx) const;

 private:
  std::shared_ptr<prometheus::Registry> families_;
  mutable std::mutex mu_;  // guards collectables_
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectables_;
  std::unique_ptr<runtime::Executor> runs_;  // last: goes first, before what its tasks use
};

// Families merged by name and sorted, as Gather returns them.
std::vector<prometheus::MetricFamily> MergeFamilies(std::vector<prometheus::MetricFamily> families);
// The text exposition of `families`.
std::string TextExposition(const std::vector<prometheus::MetricFamily>& families);

}  // namespace ordanix::telemetry
