// The recommendations: PostgreSQL settings for a dedicated database host of a
// given memory, processor count and version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tuner/pg_version.h"
#include "tuner/result.h"

namespace ordanix::tuner {

// How a setting's value is written and compared.
enum class ValueKind {
  kSize,     // bytes, written with a unit ("2GB")
  kInteger,  // a plain count
  kReal,     // a fraction or a cost ("0.9")
};

// What the tuning is based on.
struct TuneInputs {
  std::uint64_t memory = 0;  // bytes
  unsigned cpus = 1;
  PgVersion version;
  std::uint64_t max_connections = 0;        // 0: recommend from memory
  std::int64_t max_background_workers = 16;  // beside the parallel workers
  std::optional<std::uint64_t> wal_disk;    // bytes of the disk holding the log
};

struct Recommendation {
  std::string name;
  std::string value;  // as written into the file
  ValueKind kind = ValueKind::kInteger;
  // For sizes: the unit a bare number means to the server for this version
  // (8kB pages for shared_buffers, kB for work_mem, ...), to read current values.
  std::uint64_t base_unit = 1;
};

struct Group {
  std::string title;  // "Memory", "Parallelism", ...
  std::vector<Recommendation> settings;
};

// The limits one flag's value has on its own, whatever the host: the command line
// refuses a value outside them as a usage error, and Recommend checks them again.
Status CheckMaxConnections(std::uint64_t max_connections);
Status CheckBackgroundWorkers(std::int64_t max_background_workers);
Status CheckWalDisk(std::uint64_t wal_disk);

// The groups in the order they are offered. Only settings the version has are
// included; every value lies within the limits the version accepts.
Result<std::vector<Group>> Recommend(const TuneInputs& in);

// Recomputes work_mem for `connections` when the connection recommendation was
// declined and the file's own max_connections stays in force.
Result<std::string> WorkMemFor(const TuneInputs& in, std::uint64_t connections);

// Recomputes wal_buffers from the file's own shared_buffers (bytes) when the
// memory recommendation was declined.
Result<std::string> WalBuffersFor(const TuneInputs& in, std::uint64_t shared_buffers);

// True when `current` (as found in the file) means the same as `rec`.
bool SameValue(const Recommendation& rec, const std::string& current);

}  // namespace ordanix::tuner
