/*
 * Checks the settings recommended for a given memory size, processor count and server version, and
 * the comparison of a recommended value with one already configured. Recommend returns groups of
 * settings or an error; the tests flatten the groups into a map so that they can look values up by
 * name. Expected values are written out as the text that would go into the configuration file, so
 * rounding and choice of unit are tested along with the arithmetic.
 */
#include "tuner/recommend.h"

#include <gtest/gtest.h>

#include <map>

#include "tuner/units.h"

namespace ordanix::tuner {
namespace {

// Loses the group order and titles, and a name occurring twice would keep its last value. Order is
// therefore tested on the groups themselves.
std::map<std::string, std::string> Flatten(const std::vector<Group>& groups) {
  std::map<std::string, std::string> out;
  for (const auto& g : groups) {
    for (const auto& s : g.settings) out[s.name] = s.value;
  }
  return out;
}

// Leaves the other inputs at their defaults. The version must be a supported one, since the parse
// result is dereferenced unchecked.
TuneInputs Inputs(std::uint64_t memory, unsigned cpus, const char* version) {
  TuneInputs in;
  in.memory = memory;
  in.cpus = cpus;
  in.version = *ParseVersionFlag(version);
  return in;
}

TEST(DbknobRecommend, DedicatedHostWithEightGigabytesAndFourCpus) {
  auto groups = Recommend(Inputs(8 * kGiB, 4, "15"));
  ASSERT_TRUE(groups) << groups.error();
  // Comparing the whole map also catches a setting that should not be there, such as the WAL sizes
  // when no disk size is given. Memory shares are a quarter (2GB), three quarters (6GB) and a
  // sixteenth (512MB); the 20 worker processes are 4 parallel ones plus 16 for background work.
  std::map<std::string, std::string> want{
      {"max_connections", "100"},
      {"shared_buffers", "2GB"},
      {"effective_cache_size", "6GB"},
      {"maintenance_work_mem", "512MB"},
      {"work_mem", "10MB"},  // (8GB - 2GB) / (100 * 3) / 2 = 10.24MB
      {"max_worker_processes", "20"},
      {"max_parallel_workers_per_gather", "2"},
      {"max_parallel_workers", "4"},
      {"max_parallel_maintenance_workers", "2"},
      {"wal_buffers", "16MB"},  // 3% of 2GB is above 14MB
      {"checkpoint_completion_target", "0.9"},
      {"random_page_cost", "1.1"},
      {"effective_io_concurrency", "200"},
      {"default_statistics_target", "100"},
  };
  EXPECT_EQ(Flatten(*groups), want);
}

TEST(DbknobRecommend, ConnectionsFirstSoThatWorkMemCanFollowThem) {
  auto groups = Recommend(Inputs(8 * kGiB, 4, "15"));
  ASSERT_TRUE(groups);
  ASSERT_FALSE(groups->empty());
  EXPECT_EQ(groups->front().title, "Connections");
}

TEST(DbknobRecommend, SettingsOnlyForVersionsThatHaveThem) {
  struct Case {
    const char* version;
    bool parallel_workers;
    bool maintenance_workers;
  } cases[] = {{"9.6", false, false}, {"10", true, false}, {"11", true, true}, {"18", true, true}};
  for (const auto& c : cases) {
    auto flat = Flatten(*Recommend(Inputs(8 * kGiB, 4, c.version)));
    EXPECT_EQ(flat.count("max_parallel_workers"), c.parallel_workers ? 1u : 0u) << c.version;
    EXPECT_EQ(flat.count("max_parallel_maintenance_workers"), c.maintenance_workers ? 1u : 0u) << c.version;
    EXPECT_EQ(flat.count("max_parallel_workers_per_gather"), 1u) << c.version;
    // The same 20 even for 9.6, where max_parallel_workers itself is left out.
    EXPECT_EQ(flat.at("max_worker_processes"), "20") << c.version;
  }
}

TEST(DbknobRecommend, BackgroundWorkersAreAddedToTheParallelOnes) {
  auto in = Inputs(16 * kGiB, 8, "16");
  in.max_background_workers = 4;
  auto flat = Flatten(*Recommend(in));
  EXPECT_EQ(flat.at("max_parallel_workers"), "8");
  // 8 parallel workers plus the 4 given background workers.
  EXPECT_EQ(flat.at("max_worker_processes"), "12");
  EXPECT_EQ(flat.at("max_parallel_workers_per_gather"), "4");  // capped at 4
}

TEST(DbknobRecommend, GivenConnectionsDriveWorkMem) {
  auto in = Inputs(8 * kGiB, 4, "15");
  in.max_connections = 400;
  auto flat = Flatten(*Recommend(in));
  EXPECT_EQ(flat.at("max_connections"), "400");
  EXPECT_EQ(flat.at("work_mem"), "2MB");  // 6GB / 1200 / 2 = 2.56MB
  // WorkMemFor must agree with the full recommendation, so that work_mem can be recomputed when
  // only the connection count changes.
  EXPECT_EQ(*WorkMemFor(in, 400), "2MB");
  EXPECT_EQ(*WorkMemFor(in, 100), "10MB");
}

TEST(DbknobRecommend, SmallHostStaysWithinTheServersLimits) {
  // With 256kB of memory the plain shares fall below what the server accepts: a quarter would be
  // 64kB for shared_buffers and a sixteenth 16kB for maintenance_work_mem, so the minimums apply.
  auto flat = Flatten(*Recommend(Inputs(256 * kKiB, 1, "13")));
  EXPECT_EQ(flat.at("shared_buffers"), "128kB");  // the server's minimum
  EXPECT_EQ(flat.at("work_mem"), "64kB");
  EXPECT_EQ(flat.at("maintenance_work_mem"), "1MB");
  EXPECT_EQ(flat.at("wal_buffers"), "32kB");
  EXPECT_EQ(flat.at("max_connections"), "20");
  EXPECT_EQ(flat.at("max_parallel_workers_per_gather"), "0");  // one processor
  EXPECT_EQ(flat.at("max_parallel_workers"), "1");
}

TEST(DbknobRecommend, ManyProcessorsAreCappedAtTheServersLimit) {
  auto flat = Flatten(*Recommend(Inputs(64 * kGiB, 5000, "17")));
  EXPECT_EQ(flat.at("max_parallel_workers"), "1024");
  // 1024 capped parallel workers plus the default 16; the cap applies before the addition.
  EXPECT_EQ(flat.at("max_worker_processes"), "1040");
  EXPECT_EQ(flat.at("maintenance_work_mem"), "2GB");
}

TEST(DbknobRecommend, OddMemoryIsRoundedToWholeMegabytes) {
  auto flat = Flatten(*Recommend(Inputs(24571364 * kKiB, 4, "15")));
  // 24571364kB is about 23995.47MB. A quarter is 5998.87 and three quarters 17996.60, both cut
  // down to whole megabytes, not rounded to the nearest.
  EXPECT_EQ(flat.at("shared_buffers"), "5998MB");
  EXPECT_EQ(flat.at("effective_cache_size"), "17996MB");
}

TEST(DbknobRecommend, WalSizesFromTheDisk) {
  auto in = Inputs(8 * kGiB, 4, "15");
  EXPECT_EQ(Flatten(*Recommend(in)).count("max_wal_size"), 0u);
  in.wal_disk = 100 * kGiB;
  auto flat = Flatten(*Recommend(in));
  // The limits are 60% and 15% of the disk. For the 100MB disk below, those shares would be just
  // 60MB and 15MB, and the input is refused instead of being raised to a minimum.
  EXPECT_EQ(flat.at("max_wal_size"), "60GB");
  EXPECT_EQ(flat.at("min_wal_size"), "15GB");
  in.wal_disk = 100 * kMiB;
  auto small = Recommend(in);
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().find("--wal-disk-size"), std::string::npos);
}

TEST(DbknobRecommend, RejectsInputsOutsideTheServersRange) {
  auto in = Inputs(8 * kGiB, 4, "15");
  in.max_connections = 262144;
  EXPECT_FALSE(Recommend(in));
  in.max_connections = 0;
  in.max_background_workers = -1;
  EXPECT_FALSE(Recommend(in));
  // The count alone is within the server's maximum of 262143, but adding the 4 parallel workers
  // gives 262147 for max_worker_processes.
  in.max_background_workers = 262143;
  EXPECT_FALSE(Recommend(in));
}

TEST(DbknobSameValue, ComparesAsTheServerReadsValues) {
  Recommendation shared{"shared_buffers", "128MB", ValueKind::kSize, 8 * kKiB};
  // A bare number counts in the setting's base unit, here 8kB pages: 16384 * 8kB = 128MB.
  EXPECT_TRUE(SameValue(shared, "16384"));
  EXPECT_TRUE(SameValue(shared, "'128MB'"));
  EXPECT_TRUE(SameValue(shared, "131072kB"));
  EXPECT_FALSE(SameValue(shared, "256MB"));
  Recommendation target{"checkpoint_completion_target", "0.9", ValueKind::kReal, 1};
  EXPECT_TRUE(SameValue(target, "0.90"));
  EXPECT_FALSE(SameValue(target, "0.5"));
  Recommendation conns{"max_connections", "100", ValueKind::kInteger, 1};
  EXPECT_TRUE(SameValue(conns, "100"));
  // Text that is not a number counts as different and not as an error.
  EXPECT_FALSE(SameValue(conns, "many"));
}

}  // namespace
}  // namespace ordanix::tuner
