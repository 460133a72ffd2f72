// Recommendations for a dedicated database host, after the formulas widely
// published for PostgreSQL: a quarter of memory for shared buffers, three
// quarters as the planner's cache estimate, the rest shared out as work memory.
#include "tuner/recommend.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "tuner/units.h"

namespace ordanix::tuner {
namespace {

constexpr std::uint64_t kPage = 8 * kKiB;        // the server's block size
constexpr std::uint64_t kSegment = 16 * kMiB;    // one write-ahead log segment
constexpr std::uint64_t kMaxBackends = 0x3FFFF;  // the server's cap on processes
constexpr std::uint64_t kIntMax = INT_MAX;

// The range a version accepts for a setting, and the first version having it.
struct Limit {
  const char* name;
  ValueKind kind;
  int since;  // PgVersion::number
  double min;
  double max;
  std::uint64_t base_unit;  // for sizes: what a bare number means (10 and later)
};

// Sizes in bytes. The ranges are the same in every supported version; what
// differs is whether a version has the setting at all.
constexpr Limit kLimits[] = {
    {"shared_buffers", ValueKind::kSize, 96, 128.0 * kKiB, double(kIntMax / 2) * kPage, kPage},
    {"effective_cache_size", ValueKind::kSize, 96, double(kPage), double(kIntMax) * kPage, kPage},
    {"maintenance_work_mem", ValueKind::kSize, 96, double(kMiB), double(kIntMax) * kKiB, kKiB},
    {"work_mem", ValueKind::kSize, 96, 64.0 * kKiB, double(kIntMax) * kKiB, kKiB},
    {"max_connections", ValueKind::kInteger, 96, 1, double(kMaxBackends), 1},
    {"max_worker_processes", ValueKind::kInteger, 96, 0, double(kMaxBackends), 1},
    {"max_parallel_workers_per_gather", ValueKind::kInteger, 96, 0, 1024, 1},
    {"max_parallel_workers", ValueKind::kInteger, 100, 0, 1024, 1},
    {"max_parallel_maintenance_workers", ValueKind::kInteger, 110, 0, 1024, 1},
    {"wal_buffers", ValueKind::kSize, 96, 32.0 * kKiB, double(kIntMax / kPage) * kPage, kPage},
    {"min_wal_size", ValueKind::kSize, 96, 2.0 * kSegment, double(kIntMax) * kMiB, kMiB},
    {"max_wal_size", ValueKind::kSize, 96, 2.0 * kSegment, double(kIntMax) * kMiB, kMiB},
    {"checkpoint_completion_target", ValueKind::kReal, 96, 0.0, 1.0, 1},
    {"random_page_cost", ValueKind::kReal, 96, 0.0, DBL_MAX, 1},
    {"effective_io_concurrency", ValueKind::kInteger, 96, 0, 1000, 1},
    {"default_statistics_target", ValueKind::kInteger, 96, 1, 10000, 1},
};

const Limit& LimitOf(std::string_view name) {
  for (const Limit& l : kLimits) {
    if (name == l.name) return l;
  }
  std::abort();  // every recommended name is in the table
}

std::uint64_t BaseUnit(const Limit& l, const PgVersion& v) {
  // Before 10 the log sizes were counted in segments.
  if (v.number < 100 && (std::string_view(l.name) == "min_wal_size" || std::string_view(l.name) == "max_wal_size")) {
    return kSegment;
  }
  return l.base_unit;
}

// Sizes are rounded down to whole megabytes (whole kilobytes below one), then
// to the unit the server stores them in, so it keeps them exactly as written.
std::uint64_t RoundSize(std::uint64_t bytes, std::uint64_t granule) {
  bytes = bytes >= kMiB ? bytes / kMiB * kMiB : bytes / kKiB * kKiB;
  return bytes / granule * granule;
}

std::uint64_t ClampSize(const Limit& l, std::uint64_t bytes) {
  auto lo = static_cast<std::uint64_t>(l.min);
  auto hi = static_cast<std::uint64_t>(l.max);
  return std::clamp(bytes, lo, hi);
}

class Builder {
 public:
  explicit Builder(const PgVersion& v) : version_(v) {}

  bool Has(std::string_view name) const { return version_.number >= LimitOf(name).since; }

  void Size(Group& g, const char* name, std::uint64_t bytes) {
    const Limit& l = LimitOf(name);
    if (version_.number < l.since) return;
    std::uint64_t unit = BaseUnit(l, version_);
    std::uint64_t value = RoundSize(ClampSize(l, bytes), unit);
    if (value < static_cast<std::uint64_t>(l.min)) value += unit;  // rounding must not leave the range
    g.settings.push_back({name, FormatSize(value), ValueKind::kSize, unit});
  }

  void Integer(Group& g, const char* name, std::uint64_t value) {
    const Limit& l = LimitOf(name);
    if (version_.number < l.since) return;
    value = std::clamp(value, static_cast<std::uint64_t>(l.min), static_cast<std::uint64_t>(l.max));
    g.settings.push_back({name, std::to_string(value), ValueKind::kInteger, 1});
  }

  void Real(Group& g, const char* name, double value) {
    const Limit& l = LimitOf(name);
    if (version_.number < l.since) return;
    value = std::clamp(value, l.min, l.max);
    g.settings.push_back({name, fmt::format("{}", value), ValueKind::kReal, 1});
  }

 private:
  PgVersion version_;
};

// Connections when --max-conns is not given: a host with little memory cannot
// give many sessions useful work memory, so fewer are allowed there.
std::uint64_t RecommendedConnections(std::uint64_t memory) {
  if (memory < 2 * kGiB) return 20;
  if (memory < 4 * kGiB) return 50;
  return 100;
}

// Parallel workers one query may use: half the processors, at most 4 (more
// rarely pays off for a single query), none on a single processor.
std::uint64_t WorkersPerGather(unsigned cpus) {
  if (cpus < 2) return 0;
  return std::min<std::uint64_t>(4, (cpus + 1) / 2);
}

// shared_buffers = memory / 4.
std::uint64_t SharedBuffers(std::uint64_t memory) {
  return RoundSize(ClampSize(LimitOf("shared_buffers"), memory / 4), kPage);
}

// work_mem = (memory - shared_buffers) / (connections * 3) / workers per gather.
// A query may run several sorts and hashes at once (three per connection is
// the usual allowance), and every parallel worker gets work_mem of its own.
std::uint64_t WorkMem(const TuneInputs& in, std::uint64_t connections) {
  std::uint64_t shared = SharedBuffers(in.memory);
  std::uint64_t left = in.memory > shared ? in.memory - shared : 0;
  std::uint64_t parallel = std::max<std::uint64_t>(1, WorkersPerGather(in.cpus));
  return left / (std::max<std::uint64_t>(1, connections) * 3) / parallel;
}

// wal_buffers for a given shared_buffers (bytes), before rounding to its unit.
std::uint64_t WalBuffersBytes(std::uint64_t shared_buffers) {
  std::uint64_t wal_buffers = shared_buffers * 3 / 100;
  if (wal_buffers >= 14 * kMiB) wal_buffers = kSegment;
  return std::min(wal_buffers, kSegment);
}

// max_wal_size = 60% of the log's disk, in whole segments; min_wal_size = a
// quarter of it.
std::uint64_t MaxWalBytes(std::uint64_t wal_disk) { return wal_disk / 10 * 6 / kSegment * kSegment; }
std::uint64_t MinWalBytes(std::uint64_t max_wal) { return max_wal / 4 / kSegment * kSegment; }

}  // namespace

Status CheckMaxConnections(std::uint64_t max_connections) {
  if (max_connections > kMaxBackends) {
    return Fail("--max-conns {} is above the {} connections PostgreSQL allows", max_connections, kMaxBackends);
  }
  return {};
}

Status CheckBackgroundWorkers(std::int64_t max_background_workers) {
  if (max_background_workers < 0) return Fail("--max-bg-workers must not be negative (got {})", max_background_workers);
  if (static_cast<std::uint64_t>(max_background_workers) > kMaxBackends) {
    return Fail("--max-bg-workers {} is more processes than PostgreSQL allows ({})", max_background_workers,
                kMaxBackends);
  }
  return {};
}

Status CheckWalDisk(std::uint64_t wal_disk) {
  if (MinWalBytes(MaxWalBytes(wal_disk)) < 2 * kSegment) {
    return Fail("--wal-disk-size {} is too small for the write-ahead log; give at least 256MB", FormatSize(wal_disk));
  }
  return {};
}

Result<std::vector<Group>> Recommend(const TuneInputs& in) {
  if (in.memory == 0) return Fail("the memory to tune for must be greater than zero");
  if (in.cpus == 0) return Fail("the number of CPUs to tune for must be greater than zero");
  if (in.version.number == 0) return Fail("no PostgreSQL version to tune for");
  if (auto s = CheckMaxConnections(in.max_connections); !s) return std::unexpected(s.error());
  if (in.max_background_workers < 0) {
    return Fail("--max-bg-workers must not be negative (got {})", in.max_background_workers);
  }
  Builder b(in.version);
  std::uint64_t connections = in.max_connections > 0 ? in.max_connections : RecommendedConnections(in.memory);

  std::vector<Group> groups;

  // Asked first: work_mem depends on it.
  Group conns{"Connections", {}};
  b.Integer(conns, "max_connections", connections);
  groups.push_back(std::move(conns));

  Group memory{"Memory", {}};
  b.Size(memory, "shared_buffers", SharedBuffers(in.memory));
  // effective_cache_size = memory * 3 / 4: what the kernel's page cache and
  // shared buffers together will hold on a host that runs only the database.
  b.Size(memory, "effective_cache_size", in.memory / 4 * 3);
  // maintenance_work_mem = memory / 16, at most 2GB: vacuum and index builds
  // gain little beyond that.
  b.Size(memory, "maintenance_work_mem", std::min(in.memory / 16, 2 * kGiB));
  b.Size(memory, "work_mem", WorkMem(in, connections));
  groups.push_back(std::move(memory));

  Group parallel{"Parallelism", {}};
  // max_parallel_workers = processors: all of them may serve parallel queries.
  std::uint64_t parallel_workers = std::min<std::uint64_t>(in.cpus, 1024);
  // max_worker_processes = background workers + max_parallel_workers: parallel
  // workers are taken from this pool, the rest is left to extensions and
  // logical replication.
  std::uint64_t worker_processes = static_cast<std::uint64_t>(in.max_background_workers) + parallel_workers;
  if (worker_processes > kMaxBackends || connections + worker_processes > kMaxBackends) {
    return Fail("--max-bg-workers {} with {} connections is more processes than PostgreSQL allows ({})",
                in.max_background_workers, connections, kMaxBackends);
  }
  b.Integer(parallel, "max_worker_processes", worker_processes);
  b.Integer(parallel, "max_parallel_workers_per_gather", WorkersPerGather(in.cpus));
  b.Integer(parallel, "max_parallel_workers", parallel_workers);
  // max_parallel_maintenance_workers: as for queries, half the processors, at most 4.
  b.Integer(parallel, "max_parallel_maintenance_workers", WorkersPerGather(in.cpus));
  groups.push_back(std::move(parallel));

  Group wal{"Write-ahead log", {}};
  // wal_buffers = shared_buffers * 3 / 100, at most one segment (16MB); from
  // 14MB on the whole segment is taken, as the server's own automatic choice does.
  b.Size(wal, "wal_buffers", WalBuffersBytes(SharedBuffers(in.memory)));
  if (in.wal_disk) {
    // max_wal_size = 60% of the log's disk, in whole segments: the log may
    // outgrow max_wal_size under heavy load or while a checkpoint is behind,
    // so 40% is left free for that. min_wal_size = a quarter of it, the
    // segments kept for reuse instead of being removed after a checkpoint.
    if (auto s = CheckWalDisk(*in.wal_disk); !s) return std::unexpected(s.error());
    std::uint64_t max_wal = MaxWalBytes(*in.wal_disk);
    std::uint64_t min_wal = MinWalBytes(max_wal);
    b.Size(wal, "min_wal_size", min_wal);
    b.Size(wal, "max_wal_size", max_wal);
  }
  // checkpoint_completion_target = 0.9: spread checkpoint writes over most of
  // the interval (the default from 14 on).
  b.Real(wal, "checkpoint_completion_target", 0.9);
  groups.push_back(std::move(wal));

  Group misc{"Planner and I/O", {}};
  // random_page_cost = 1.1: random reads cost little more than sequential ones
  // on solid-state storage, the usual storage of a database host.
  b.Real(misc, "random_page_cost", 1.1);
  // effective_io_concurrency = 200: solid-state storage serves many requests at once.
  b.Integer(misc, "effective_io_concurrency", 200);
  // default_statistics_target = 100: the server's default, kept for mixed work.
  b.Integer(misc, "default_statistics_target", 100);
  groups.push_back(std::move(misc));

  return groups;
}

Result<std::string> WorkMemFor(const TuneInputs& in, std::uint64_t connections) {
  const Limit& l = LimitOf("work_mem");
  std::uint64_t value = RoundSize(ClampSize(l, WorkMem(in, connections)), kKiB);
  if (value < static_cast<std::uint64_t>(l.min)) value = static_cast<std::uint64_t>(l.min);
  return FormatSize(value);
}

Result<std::string> WalBuffersFor(const TuneInputs& in, std::uint64_t shared_buffers) {
  const Limit& l = LimitOf("wal_buffers");
  std::uint64_t unit = BaseUnit(l, in.version);
  std::uint64_t value = RoundSize(ClampSize(l, WalBuffersBytes(shared_buffers)), unit);
  if (value < static_cast<std::uint64_t>(l.min)) value += unit;
  return FormatSize(value);
}

bool SameValue(const Recommendation& rec, const std::string& current) {
  std::string_view cur = current;
  if (cur.size() >= 2 && cur.front() == '\'' && cur.back() == '\'') cur = cur.substr(1, cur.size() - 2);
  switch (rec.kind) {
    case ValueKind::kSize: {
      auto a = ParseSettingSize(rec.value, rec.base_unit);
      auto b = ParseSettingSize(cur, rec.base_unit);
      return a && b && *a == *b;
    }
    case ValueKind::kInteger:
    case ValueKind::kReal: {
      std::string c(cur);
      char* end = nullptr;
      double b = std::strtod(c.c_str(), &end);
      if (c.empty() || end != c.c_str() + c.size()) return false;
      return std::fabs(std::strtod(rec.value.c_str(), nullptr) - b) < 1e-9;
    }
  }
  return false;
}

}  // namespace ordanix::tuner
