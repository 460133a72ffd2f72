/*
 * Checks how memory size and processor count are worked out from /proc and cgroup files, using a
 * made-up tree so that the limits of the machine running the tests do not matter. Each test writes
 * the process's group membership to proc/self/cgroup and then the limit files of that group, in
 * the v2 or v1 layout. HostMemory combines MemTotal with the cgroup limit and AvailableCpus
 * combines the processor count with the quota, the lower one winning.
 */
#include "tuner/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tuner/units.h"

namespace ordanix::tuner {
namespace {

namespace fs = std::filesystem;

// A fake /proc and cgroup mount in a temporary directory.
class DbknobFakeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dbknob-host-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    paths_.proc = root_ + "/proc";
    paths_.cgroup = root_ + "/cgroup";
    // Default for every test: 16384000 kB, which is 16777216000 bytes. Tests about limits only add
    // cgroup files to it.
    Write("proc/meminfo", "MemTotal:       16384000 kB\nMemFree:         1000 kB\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates parent directories as needed and truncates an existing file, so a second call for the
  // same path replaces the first text.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  std::string root_;
  HostPaths paths_;
};

TEST_F(DbknobFakeHost, MemoryWithoutLimitIsMemTotal) {
  Write("proc/self/cgroup", "0::/system.slice/db.service\n");
  Write("cgroup/system.slice/db.service/memory.max", "max\n");
  EXPECT_FALSE(CgroupMemoryLimit(paths_));
  EXPECT_EQ(*HostMemory(paths_), 16384000ull * 1024);
}

TEST_F(DbknobFakeHost, CgroupV2LimitOfAnAncestorCounts) {
  Write("proc/self/cgroup", "0::/system.slice/db.service\n");
  Write("cgroup/system.slice/db.service/memory.max", "max\n");
  // The group itself says "max", so the 4 GiB can only be found by walking up to the parent group.
  Write("cgroup/system.slice/memory.max", "4294967296\n");
  EXPECT_EQ(*CgroupMemoryLimit(paths_), 4 * kGiB);
  EXPECT_EQ(*HostMemory(paths_), 4 * kGiB);
}

TEST_F(DbknobFakeHost, CgroupV1LimitInsideAContainer) {
  // The group's own path is not visible below the mount: the mount is the group.
  Write("proc/self/cgroup", "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n");
  Write("cgroup/memory/memory.limit_in_bytes", "2147483648\n");
  EXPECT_EQ(*HostMemory(paths_), 2 * kGiB);
}

TEST_F(DbknobFakeHost, CgroupV1UnlimitedIsIgnored) {
  Write("proc/self/cgroup", "4:memory:/\n");
  // This is 2^63 - 4096, a number and not a word like "max", so it has to be recognised by its
  // size.
  Write("cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_FALSE(CgroupMemoryLimit(paths_));
}

TEST_F(DbknobFakeHost, LimitAboveMemTotalDoesNotRaiseIt) {
  Write("proc/self/cgroup", "0::/\n");
  // 1 TiB, far above the roughly 15.6 GiB of MemTotal, so MemTotal stays the result.
  Write("cgroup/memory.max", "1099511627776\n");
  EXPECT_EQ(*HostMemory(paths_), 16384000ull * 1024);
}

TEST_F(DbknobFakeHost, MissingMeminfoIsAnError) {
  fs::remove(fs::path(paths_.proc) / "meminfo");
  auto m = HostMemory(paths_);
  ASSERT_FALSE(m);
  // The message must name the option with which the user can give the size by hand.
  EXPECT_NE(m.error().find("--memory"), std::string::npos);
}

TEST_F(DbknobFakeHost, CpuQuotaV2AndV1) {
  Write("proc/self/cgroup", "0::/a\n");
  Write("cgroup/a/cpu.max", "150000 100000\n");
  EXPECT_DOUBLE_EQ(*CgroupCpuQuota(paths_), 1.5);
  // A quota of 1.5 processors rounds up to 2. The paths that do not exist yield the machine's own
  // count without a quota, which keeps the expectation right on a host with one processor.
  EXPECT_EQ(AvailableCpus(paths_), std::min(2u, AvailableCpus(HostPaths{root_ + "/none", root_ + "/none"})));

  // Replaces the membership file, so the v2 line is gone and the cpu.max left from above no longer
  // applies.
  Write("proc/self/cgroup", "3:cpu,cpuacct:/b\n");
  Write("cgroup/cpu,cpuacct/b/cpu.cfs_quota_us", "100000\n");
  Write("cgroup/cpu,cpuacct/b/cpu.cfs_period_us", "100000\n");
  EXPECT_DOUBLE_EQ(*CgroupCpuQuota(paths_), 1.0);
  EXPECT_EQ(AvailableCpus(paths_), 1u);
}

TEST_F(DbknobFakeHost, UnlimitedCpuQuota) {
  Write("proc/self/cgroup", "0::/a\n3:cpu:/a\n");
  Write("cgroup/a/cpu.max", "max 100000\n");
  // In v1 a quota of -1 means no limit; it must not be divided by the period.
  Write("cgroup/cpu/a/cpu.cfs_quota_us", "-1\n");
  Write("cgroup/cpu/a/cpu.cfs_period_us", "100000\n");
  EXPECT_FALSE(CgroupCpuQuota(paths_));
  EXPECT_GE(AvailableCpus(paths_), 1u);
}

}  // namespace
}  // namespace ordanix::tuner
