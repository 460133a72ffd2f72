// The metrics registry (see metrics_registry.h). Collection runs the
// collectables on the registry's elastic executor: the threads of one scrape
// are reused by the next, and overlapping scrapes each get threads of their own.
#include "telemetry/metrics_registry.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <map>
#include <sstream>

#include <prometheus/text_serializer.h>

#include "runtime/executor.h"
#include "telemetry/process_metrics.h"

namespace ordanix::telemetry {

Registry::Registry(bool withProcessMetrics)
    : families_(std::make_shared<prometheus::Registry>()),
      runs_(std::make_unique<runtime::Executor>(
          runtime::ExecutorOptions{.idleTimeout = std::chrono::seconds(60), .threadName = "metrics"})) {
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

std::vector<prometheus::MetricFamily> Registry::Gather(const Ctx& ctx) const {
  std::vector<std::shared_ptr<const prometheus::Collectable>> all;
  {
    std::lock_guard lock(mu_);
    all = collectables_;
  }
  // Shared with the tasks: one still at work when the scrape answers finishes
  // into it later.
  struct Parts {
    std::mutex mu;  // guards got and left
    std::condition_variable_any cv;
    std::vector<std::optional<std::vector<prometheus::MetricFamily>>> got;
    std::size_t left = 0;
  };
  auto parts = std::make_shared<Parts>();
  parts->got.resize(all.size());
  parts->left = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto task = [parts, c = all[i], ctx, i] {
      auto* bounded = dynamic_cast<const BoundedCollectable*>(c.get());
      auto got = bounded ? bounded->CollectWithin(ctx) : c->Collect();
      {
        std::lock_guard lock(parts->mu);
        parts->got[i] = std::move(got);
        --parts->left;
      }
      parts->cv.notify_all();
    };
    // Each on the executor (here when it cannot take one): the caller stays
    // free to answer by the deadline.
    if (!runs_->Submit(task)) task();
  }
  std::vector<prometheus::MetricFamily> families;
  {
    std::unique_lock lock(parts->mu);
    auto done = [&] { return parts->left == 0; };
    if (ctx.deadline) {
      // Fetches bounded by the same deadline get this long to report their failure.
      constexpr auto kGrace = std::chrono::milliseconds(250);
      parts->cv.wait_until(lock, ctx.stop, *ctx.deadline + kGrace, done);
    } else {
      parts->cv.wait(lock, ctx.stop, done);
    }
    for (auto& part : parts->got) {
      if (!part) continue;
      for (auto& f : *part) families.push_back(std::move(f));
    }
  }
  return MergeFamilies(std::move(families));
}

std::string Registry::Exposition(const Ctx& ctx) const { return TextExposition(Gather(ctx)); }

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

}  // namespace ordanix::telemetry
