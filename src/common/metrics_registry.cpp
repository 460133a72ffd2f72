// The process's metrics registry (see metrics_registry.h). Collection runs the
// collectables on an elastic executor: the threads of one scrape are reused by
// the next, and overlapping scrapes each get threads of their own.
#include "common/metrics_registry.h"

#include <algorithm>
#include <latch>
#include <map>
#include <sstream>

#include <prometheus/text_serializer.h>

#include "common/executor.h"
#include "common/process_metrics.h"

namespace ordanix::metrics {
namespace {

common::Executor& CollectRuns() {
  // Never destroyed: a scrape may still run while the process ends.
  static auto* runs = new common::Executor({.idleTimeout = std::chrono::seconds(60), .threadName = "metrics"});
  return *runs;
}

}  // namespace

Registry::Registry(bool withProcessMetrics) : families_(std::make_shared<prometheus::Registry>()) {
  collectables_.push_back(families_);
  if (withProcessMetrics) collectables_.push_back(std::make_shared<ProcessCollector>());
}

Registry::~Registry() = default;

Status Registry::Register(std::shared_ptr<const prometheus::Collectable> collectable) {
  if (!collectable) return Fail("metrics: no collector", ErrorKind::kInvalidInput);
  std::lock_guard lock(mu_);
  for (const auto& c : collectables_) {
    if (c == collectable) return Fail("metrics: collector already registered", ErrorKind::kInvalidInput);
  }
  collectables_.push_back(std::move(collectable));
  return {};
}

bool Registry::Unregister(const prometheus::Collectable* collectable) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(collectables_.begin(), collectables_.end(),
                         [&](const auto& c) { return c.get() == collectable; });
  if (it == collectables_.end()) return false;
  collectables_.erase(it);
  return true;
}

std::vector<prometheus::MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<const prometheus::Collectable>> all;
  {
    std::lock_guard lock(mu_);
    all = collectables_;
  }
  std::vector<std::vector<prometheus::MetricFamily>> parts(all.size());
  if (!all.empty()) {
    // The last one runs on the caller's thread; the others on the executor, or
    // here as well when it cannot take them.
    std::latch done(static_cast<std::ptrdiff_t>(all.size() - 1));
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      auto task = [&, i] {
        parts[i] = all[i]->Collect();
        done.count_down();
      };
      if (!CollectRuns().Submit(task)) task();
    }
    parts.back() = all.back()->Collect();
    done.wait();
  }
  std::vector<prometheus::MetricFamily> families;
  for (auto& part : parts) {
    for (auto& f : part) families.push_back(std::move(f));
  }
  return MergeFamilies(std::move(families));
}

std::string Registry::Exposition() const { return TextExposition(Gather()); }

std::vector<prometheus::MetricFamily> MergeFamilies(std::vector<prometheus::MetricFamily> families) {
  std::vector<prometheus::MetricFamily> out;
  std::map<std::string, size_t> byName;
  for (auto& f : families) {
    if (f.metric.empty()) continue;  // a family without samples says nothing
    auto [it, fresh] = byName.emplace(f.name, out.size());
    if (fresh) {
      out.push_back(std::move(f));
      continue;
    }
    auto& into = out[it->second];
    // A second type under one name would make the exposition unreadable.
    if (into.type != f.type) continue;
    for (auto& m : f.metric) into.metric.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::string TextExposition(const std::vector<prometheus::MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

Registry& Default() {
  // Never destroyed: collectors registered by other modules may outlive statics.
  static auto* registry = new Registry(/*withProcessMetrics=*/true);
  return *registry;
}

}  // namespace ordanix::metrics
