// Host statistics: the `top`/`ps` parsers on recorded outputs, the commands run
// through a recording shell, the /proc and /sys readers on a fixture tree, and
// one pass over the real host.
#include "host/psutil.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/psutil_readers.h"
#include "runtime/process.h"
#include "support/process.h"

namespace ordanix::host::psutil {
namespace {

using namespace std::chrono_literals;
using ordanix::testing::ReadFile;
using ordanix::testing::TempDir;
using ordanix::testing::WriteFile;

const std::string kFixtures = ORDANIX_PSUTIL_FIXTURES;

// ---- top ----

TEST(PsutilTopParse, TasksLine) {
  struct Case {
    const char* name;
    std::string out;
    bool matches;
    int64_t total, running;
  } cases[] = {
      {"procps-ng", "Tasks: 253 total,   8 running, 232 sleeping,   1 stopped,  12 zombie\n", true, 253, 8},
      {"older procps", "Tasks: 121 total,   1 running, 120 sleeping,   0 stopped,   0 zombie", true, 121, 1},
      {"second line", "top - 10:00:01 up 4 days\nTasks:  9 total,  3 running,  6 sleeping\n", true, 9, 3},
      {"not numbers", "Tasks: many total, few running, 0 sleeping", true, 0, 0},
      // Both groups are greedy: the first runs to the last "total," before the last "running,".
      {"greedy groups", "Tasks: 1 total, 2 running, 3 total, 4 running, 5 sleeping", true, 0, 4},
      {"no running", "Tasks: 5 total, 5 sleeping", false, -7, -7},
      {"across a line end", "Tasks: 7 total,\n 2 running,", false, -7, -7},
      {"empty", "", false, -7, -7},
  };
  for (const auto& c : cases) {
    // The -7 marks outputs that were never written. A line that does not match leaves both alone,
    // while a matching line with unreadable numbers sets them to 0, so a caller can tell the two
    // apart by the return value.
    int64_t total = -7, running = -7;
    EXPECT_EQ(ParseTopTasks(c.out, total, running), c.matches) << c.name;
    EXPECT_EQ(total, c.total) << c.name;
    EXPECT_EQ(running, c.running) << c.name;
  }
}

TEST(PsutilTopParse, CpuLineBothForms) {
  struct Case {
    const char* name;
    std::string out;
    float user, system, idle, iowait;
  } cases[] = {
      {"newer form", "%Cpu(s):  1.0 us,  2.0 sy,  0.0 ni, 96.0 id,  1.0 wa,  0.0 hi,  0.0 si,  0.0 st\n", 1, 2, 96, 1},
      {"older form", "Cpu(s):  1.0%us,  2.0%sy,  0.0%ni, 96.0%id,  1.0%wa,  0.0%hi,  0.0%si,  0.0%st\n", 1, 2, 96, 1},
      {"fractions", "%Cpu(s): 53.8 us, 23.1 sy,  0.0 ni,  7.7 id,  0.3 wa,  0.0 hi, 15.4 si,  0.0 st \n", 53.8f, 23.1f,
       7.7f, 0.3f},
      {"nice is not read", "%Cpu(s):  1.0 us,  2.0 sy, 55.0 ni, 40.0 id,  2.0 wa", 1, 2, 40, 2},
      {"older form, nice not read", "Cpu(s): 10.5%us,  4.5%sy, 50.0%ni, 35.0%id,  0.0%wa", 10.5f, 4.5f, 35, 0},
      {"a value that is no number", "%Cpu(s):  x.y us,  2.0 sy,  0.0 ni, 96.0 id, - wa", 0, 2, 96, 0},
      {"fewer than five values", "%Cpu(s):  1.0 us,  2.0 sy,  0.0 ni, 96.0 id\n", 0, 0, 0, 0},
      {"no colon", "%Cpu(s)  1.0 us,  2.0 sy,  0.0 ni, 96.0 id,  1.0 wa", 0, 0, 0, 0},
      {"no output", "", 0, 0, 0, 0},
      {"error text", "bash: line 1: top: command not found\n", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Only the four values under test are set; the rest keep their defaults, so the 55.0 of the
    // nice column must not turn up in any of the four. A word that is no number reads as 0 without
    // harming its neighbours, but a line with fewer than five values gives all zeros instead of a
    // partial reading.
    CPUInfo want;
    want.User = c.user;
    want.System = c.system;
    want.Idle = c.idle;
    want.Iowait = c.iowait;
    EXPECT_EQ(ParseTopCpu(c.out), want) << c.name;
  }
}

// ---- ps ----

std::vector<int64_t> Pids(const Processes& list) {
  // Reduces rows to their pids, so one comparison shows which rows were kept and in what order.
  std::vector<int64_t> pids;
  for (const auto& p : list) pids.push_back(p.Pid);
  return pids;
}

TEST(PsutilPsParse, FilterAndLimit) {
  const std::string out = ReadFile(kFixtures + "/ps_aux.txt");
  struct Case {
    const char* filter;
    int64_t limit;
    std::vector<int64_t> pids;
  } cases[] = {
      {"", 0, {3001, 3002, 3003, 3004, 3006}},  // 3005 has nine fields
      {"", -3, {3001, 3002, 3003, 3004, 3006}},
      {"", 2, {3001, 3002}},
      {"", 50, {3001, 3002, 3003, 3004, 3006}},
      {"--tenant", 0, {3001, 3002}},
      {"--tenant", 1, {3001}},
      {"zqrunner", 0, {3001, 3002, 3003, 3006}},  // the empty command of 3004 never contains a filter
      {"run --fast", 0, {3006}},                   // fields are joined with one blank
      {"run   --fast", 0, {}},
      {"no such runner", 0, {}},
  };
  for (const auto& c : cases) {
    Processes list;
    // A limit of zero or less means no limit, and one above the row count is harmless. The filter
    // is a plain substring test on the rebuilt command, whose fields are joined with one blank, so
    // a filter with three blanks finds nothing. Ten fields are the minimum for a row, which leaves
    // the command empty.
    ParsePsLines(out, c.filter, c.limit, list);
    EXPECT_EQ(Pids(list), c.pids) << "filter '" << c.filter << "' limit " << c.limit;
  }
}

TEST(PsutilPsParse, RowFields) {
  Processes list;
  ParsePsLines(ReadFile(kFixtures + "/ps_aux.txt"), "", 0, list);
  ASSERT_EQ(list.size(), 5u);
  // ps reports VSZ and RSS in KiB and the record holds bytes: 1203400 * 1024 = 1232281600, the
  // number seen in the JSON below.
  Process first{.User = "root", .Pid = 3001, .Cpu = 12.5f, .Mem = 1.2f, .Vsz = 1203400.0 * 1024, .Rss = 204800.0 * 1024,
                .Tty = "?", .Stat = "Ssl", .Start = "09:12", .Time = "1:02",
                .Command = "/usr/quovantix/halvane/bin/zqrunner --tenant a1 --role backup"};
  EXPECT_EQ(list[0], first);
  EXPECT_EQ(list[3].Command, "");  // exactly ten fields
  EXPECT_EQ(list[3].Time, "0:00");
  // Numbers that do not parse are 0; a float in exponent form still reads.
  EXPECT_EQ(list[4].Cpu, 0);
  EXPECT_EQ(list[4].Mem, 0);
  EXPECT_EQ(list[4].Vsz, 0);
  EXPECT_EQ(list[4].Rss, 1000.0 * 1024);
  EXPECT_EQ(list[4].Command, "/opt/zqrunner-tool run --fast");
  // The floats must be written in their shortest form: widened to double first, 1.2f would come
  // out with a tail of stray digits. The byte counts, though held as floating point, appear as
  // whole numbers without an exponent.
  EXPECT_EQ(json::Write(list[0]),
            R"({"user":"root","pid":3001,"cpu":12.5,"mem":1.2,"vsz":1232281600,"rss":209715200,"tty":"?",)"
            R"("stat":"Ssl","start":"09:12","time":"1:02",)"
            R"("command":"/usr/quovantix/halvane/bin/zqrunner --tenant a1 --role backup"})");
}

TEST(PsutilPsParse, SortKeyPicksTheCommand) {
  // The odd blanks are part of the expected text. Only the exact word cpu sorts by CPU; other
  // spellings, even CPU or a trailing blank, fall back to memory.
  EXPECT_EQ(PsCommand("cpu"), R"( ps -aux  --sort=-%cpu |grep zqrunner  |grep -v "grep")");
  for (const char* key : {"mem", "", "CPU", "rss", "cpu "}) {
    EXPECT_EQ(PsCommand(key), R"( ps -aux  --sort=-rss |grep zqrunner  |grep -v "grep")") << key;
  }
}

// ---- commands through a recording shell ----

// Stands in for bash: records its arguments, prints a canned output, ends as told.
class FakeShell {
 public:
  // The output sits in its own file and is printed with cat, so it needs no quoting inside the
  // script. printf '%s' records the arguments without adding a newline. The ending comes last, so
  // the output is complete before the script exits or kills itself. The directory name goes into
  // single quotes and so must not contain one itself.
  explicit FakeShell(const std::string& output, const std::string& ending = "exit 0") {
    WriteFile(dir_ / "output", output);
    WriteFile(dir_ / "sh",
              "#!/bin/sh\n"
              "printf '%s' \"$#\" > '" + dir_ / "argc" + "'\n"
              "printf '%s' \"$1\" > '" + dir_ / "arg1" + "'\n"
              "printf '%s' \"$2\" > '" + dir_ / "arg2" + "'\n"
              "cat '" + dir_ / "output" + "'\n" + ending + "\n",
              0755);
    src_.shell = dir_ / "sh";
    // The fixture tree serves as the file root, so a full GetResources run through this source
    // gets kernel files as well as a shell.
    src_.root = kFixtures + "/host1";
  }
  // The returned source names a script inside dir_, so this object must outlive every run made
  // with it.
  const HostSource& Source() const { return src_; }
  // Call it only after a command has run, since the script writes these files. Two arguments with
  // -c first show that the whole pipeline travels as one string. Each run overwrites the records,
  // so this is the last command.
  std::string Line() const {
    EXPECT_EQ(ReadFile(dir_ / "argc"), "2");
    EXPECT_EQ(ReadFile(dir_ / "arg1"), "-c");
    return ReadFile(dir_ / "arg2");
  }
  std::string Dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
  HostSource src_;
};

TEST(PsutilCommands, ExactLinesAndOutputParsed) {
  {
    FakeShell sh("Tasks: 253 total,   8 running, 232 sleeping\n");
    Resources r;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(getProcTasks(sh.Source(), r));
    // A successful run prints nothing; messages on standard output are kept for failures.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(sh.Line(), "top -b -n 1 | grep Tasks:");
    EXPECT_EQ(r.Cpu.TotalProcs, 253);
    EXPECT_EQ(r.Cpu.RunningProcs, 8);
  }
  {
    FakeShell sh("%Cpu(s):  1.0 us,  2.0 sy,  0.0 ni, 96.0 id,  1.0 wa,  0.0 hi,  0.0 si,  0.0 st\n");
    Resources r;
    ASSERT_TRUE(getCPU(sh.Source(), r));
    EXPECT_EQ(sh.Line(), "top -b -n 1 | grep Cpu");
    EXPECT_EQ(r.Cpu.CPU.User, 1);
    EXPECT_EQ(r.Cpu.CPU.Idle, 96);
  }
  {
    FakeShell sh(ReadFile(kFixtures + "/ps_aux.txt"));
    Processes list;
    ASSERT_TRUE(getProcs(sh.Source(), list, "--tenant", "cpu", 0));
    EXPECT_EQ(sh.Line(), R"( ps -aux  --sort=-%cpu |grep zqrunner  |grep -v "grep")");
    // Both conditions work together here: the sort key shapes the command, while the filter is
    // applied afterwards to the printed rows.
    EXPECT_EQ(Pids(list), (std::vector<int64_t>{3001, 3002}));
  }
}

TEST(PsutilCommands, FilterNeverReachesTheShell) {
  FakeShell sh(ReadFile(kFixtures + "/ps_aux.txt"));
  const std::string marker = sh.Dir() + "/injected";
  // Holds a closing quote, separators and both forms of command substitution, each of which would
  // create the marker if a shell interpreted the text.
  const std::string filter = "x\"; touch " + marker + "; $(touch " + marker + ") `touch " + marker + "`";
  Processes list;
  ASSERT_TRUE(getProcs(sh.Source(), list, filter, "mem", 0));
  // The fake shell records this line without running it, so the equality is what shows the filter
  // stays out of the command. The filter is matched against the output instead, where no row
  // contains it.
  EXPECT_EQ(sh.Line(), R"( ps -aux  --sort=-rss |grep zqrunner  |grep -v "grep")");
  EXPECT_TRUE(list.empty());
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(PsutilCommands, FailedRunsPrintAndStillParse) {
  struct Case {
    const char* name;
    std::string ending;
    std::string printed;
  } cases[] = {
      {"exit status", "exit 1", "getProcs command 1\n"},
      {"signal", "kill -9 $$", "getProcs command -1\n"},
  };
  for (const auto& c : cases) {
    FakeShell sh(ReadFile(kFixtures + "/ps_aux.txt"), c.ending);
    Processes list;
    ::testing::internal::CaptureStdout();
    // A failing command is reported but does not discard its output: the call still returns true
    // and the rows are parsed. A non-zero status can be ordinary for such pipelines, because grep
    // exits with 1 when no line is left. Death by a signal is printed as -1.
    EXPECT_TRUE(getProcs(sh.Source(), list, "", "cpu", 2)) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.name;
    EXPECT_EQ(Pids(list), (std::vector<int64_t>{3001, 3002})) << c.name;
  }
  FakeShell tasks("Tasks: 3 total, 1 running,\n", "exit 2");
  FakeShell cpu("Cpu(s): 5.0%us, 1.0%sy, 0.0%ni, 94.0%id, 0.0%wa\n", "exit 3");
  Resources r;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(getProcTasks(tasks.Source(), r));
  EXPECT_TRUE(getCPU(cpu.Source(), r));
  // Each message names the function and the exit status, and they appear in the order of the calls
  // above.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "getProcTasks command 2\ngetCPU command 3\n");
  EXPECT_EQ(r.Cpu.TotalProcs, 3);
  EXPECT_EQ(r.Cpu.CPU.User, 5);
}

TEST(PsutilCommands, ShellThatCannotStartChangesNothing) {
  TempDir dir;
  HostSource src{.root = "", .shell = dir / "missing-shell"};
  Processes list;
  Resources r;
  // A value set beforehand shows that a failed start leaves the record as it was, instead of
  // resetting it to 0.
  r.Cpu.TotalProcs = 11;
  ::testing::internal::CaptureStdout();
  // False is returned only when the shell could not be started, which sets it apart from a command
  // that ran and failed. Nothing is printed in this case.
  EXPECT_FALSE(getProcs(src, list, "", "cpu", 0));
  EXPECT_FALSE(getProcTasks(src, r));
  EXPECT_FALSE(getCPU(src, r));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(r.Cpu.TotalProcs, 11);
}

// ---- kernel files on a fixture tree ----

TEST(PsutilReaders, FixtureHost) {
  // These readings come from files alone. With /bin/false as the shell, a reading that relied on a
  // command would get no output.
  const HostSource src{.root = kFixtures + "/host1", .shell = "/bin/false"};
  Resources r;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(getHostInfo(src, r));
  ASSERT_TRUE(getLoadAvg(src, r));
  ASSERT_TRUE(getMemoryInfo(src, r));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ASSERT_TRUE(r.Host);
  const HostInfo& h = *r.Host;
  EXPECT_EQ(h.Hostname, "db-node-7");
  EXPECT_EQ(h.Uptime, 351234u);
  EXPECT_EQ(h.BootTime, 1767000000u);
  EXPECT_EQ(h.Procs, 3u);  // 1, 42 and 4242; "self", "net" and "sys" are no pids
  EXPECT_EQ(h.OS, "linux");
  EXPECT_EQ(h.Platform, "ubuntu");
  EXPECT_EQ(h.PlatformFamily, "debian");
  EXPECT_EQ(h.PlatformVersion, "22.04");
  EXPECT_EQ(h.KernelVersion, "6.1.0-18-amd64");
  EXPECT_FALSE(h.KernelArch.empty());
  EXPECT_EQ(h.VirtualizationSystem, "kvm");
  EXPECT_EQ(h.VirtualizationRole, "guest");
  EXPECT_EQ(h.HostID, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");

  ASSERT_TRUE(r.Load);
  EXPECT_EQ(r.Load->Load1, 0.52);
  EXPECT_EQ(r.Load->Load5, 0.38);
  EXPECT_EQ(r.Load->Load15, 1.25);

  EXPECT_EQ(logicalProcessors(src), 7);  // "0-3,6,8-9"

  ASSERT_TRUE(r.Memory);
  EXPECT_EQ(r.Memory->Total, 16318748ull * 1024);
  EXPECT_EQ(r.Memory->Free, 2101504ull * 1024);
  EXPECT_EQ(r.Memory->Available, 11203072ull * 1024);
  // In KiB, 16318748 - 2101504 - 402300 - 8012844 - 612004 = 5190096, then scaled to bytes. This
  // is not total minus available, which would give 5115676.
  EXPECT_EQ(r.Memory->Used, (16318748ull - 2101504 - 402300 - 8012844 - 612004) * 1024);
  EXPECT_NEAR(r.Memory->UsedPercent, 31.80, 0.01);  // 5190096 of 16318748 KiB
}

TEST(PsutilReaders, KernelFileParsers) {
  // Three averages are required; two are refused instead of leaving the third at zero. Likewise a
  // memory file with only the total is refused below.
  EXPECT_FALSE(ParseLoadAvg("0.52 0.38"));
  EXPECT_FALSE(ParseLoadAvg(""));
  EXPECT_FALSE(ParseMemInfo("MemTotal: 100 kB\n"));
  // Before MemAvailable existed: free plus buffers and caches.
  auto old = ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(old);
  // 100 + 50 + 250 = 400 KiB available, which leaves 600 of 1000 used, or 60 percent.
  EXPECT_EQ(old->Available, 400u * 1024);
  EXPECT_EQ(old->Used, 600u * 1024);
  EXPECT_EQ(old->UsedPercent, 60);

  struct {
    const char* text;
    int64_t count;  // -1: refused
  } lists[] = {{"0\n", 1}, {"0-63", 64}, {"0-3,6,8-9\n", 7}, {"", -1}, {"3-1", -1}, {"0-x", -1}, {"a", -1}};
  for (const auto& c : lists) {
    // Ranges include both ends, so 0-63 counts 64, and 0-3,6,8-9 gives 4 + 1 + 2 = 7. An empty
    // text, a reversed range or a stray letter refuses the whole list; no partial count is
    // returned.
    auto n = ParseCpuList(c.text);
    if (c.count < 0) {
      EXPECT_FALSE(n) << c.text;
    } else {
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(*n, c.count) << c.text;
    }
  }

  struct {
    const char* text;
    const char* platform;
    const char* family;
    const char* version;
  } releases[] = {
      {"ID=debian\nVERSION_ID=\"12\"\n", "debian", "debian", "12"},
      {"ID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"7\"\n", "centos", "rhel", "7"},
      {"ID=kylin\nID_LIKE=\"ubuntu\"\nVERSION_ID=\"V10\"", "kylin", "debian", "V10"},
      {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\nVERSION_ID=\"15.5\"\n", "opensuse-leap", "suse", "15.5"},
      {"# comment\nID=myos\nID_LIKE=otheros\n", "myos", "otheros", ""},
      {"ID=solo\n", "solo", "solo", ""},
  };
  for (const auto& c : releases) {
    const auto os = ParseOsRelease(c.text);
    EXPECT_EQ(os.id, c.platform) << c.text;
    // ID_LIKE decides the family when present, and its first word is enough: "rhel fedora" gives
    // rhel. ubuntu is mapped on to debian, an unknown word is kept as it is, and without ID_LIKE
    // the id itself serves. Quotes around values are optional, and the last line may lack its
    // newline.
    EXPECT_EQ(PlatformFamily(os), c.family) << c.text;
    EXPECT_EQ(os.versionId, c.version) << c.text;
  }
}

TEST(PsutilReaders, DisksArePhysicalMounts) {
  const HostSource src{.root = kFixtures + "/host1", .shell = "/bin/false"};
  // The second text says which file system types have no device behind them; mounts of those types
  // are dropped. fuseblk is not among them, so /tmp stays in the list.
  const auto parts = PhysicalPartitions(ReadFile(src.root + "/proc/self/mounts"),
                                        ReadFile(src.root + "/proc/filesystems"));
  std::vector<std::string> mounts;
  for (const auto& p : parts) mounts.push_back(p.mountpoint + " " + p.fstype);
  // proc, sysfs, tmpfs, overlay and nfs4 are "nodev"; the blank inside a mount point is unescaped.
  EXPECT_EQ(mounts, (std::vector<std::string>{"/ ext4", "/nonexistent/ordanix-psutil/data disk xfs", "/tmp fuseblk"}));

  Resources r;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(getDiskInfo(src, r));
  // The mount list comes from the fixture but usage is measured on the running machine, so /
  // succeeds while the invented path fails. The message carries no newline.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Failed to get disk usage for /nonexistent/ordanix-psutil/data disk: No such file or directory");
  ASSERT_EQ(r.Disk.size(), 3u);
  const diskInfo& root = r.Disk[0];
  EXPECT_EQ(root.Path, "/");
  EXPECT_EQ(root.Fstype, "ext4");
  EXPECT_GT(root.Total, 0u);
  EXPECT_LE(root.Used, root.Total);
  // Free here is what ordinary users may take, so blocks reserved for root can make it smaller
  // than total minus used.
  EXPECT_LE(root.Free, root.Total - root.Used);
  EXPECT_GE(root.UsedPercent, 0);
  EXPECT_LE(root.UsedPercent, 100);
  // The percentage is taken over used plus free, not over the total, so reserved blocks do not
  // lower it. The guard avoids dividing by zero.
  if (root.Used + root.Free > 0) {
    EXPECT_NEAR(root.UsedPercent, 100.0 * root.Used / (root.Used + root.Free), 1e-9);
  }
  EXPECT_EQ(root.InodesUsed, root.InodesTotal - root.InodesFree);
  // A mount that cannot be measured keeps its place and its path, but the type is blank and all
  // figures are 0.
  EXPECT_EQ(json::Write(r.Disk[1]),
            R"({"mount":"/nonexistent/ordanix-psutil/data disk","fstype":"","total":0,"available":0,"used":0,)"
            R"("used_percent":0,"inodes_total":0,"inodes_used":0,"inodes_free":0,"inodes_used_percent":0})");
}

TEST(PsutilReaders, NetworkRows) {
  auto counters = ParseNetDev(ReadFile(kFixtures + "/host1/proc/net/dev"));
  ASSERT_TRUE(counters);
  ASSERT_EQ(counters->size(), 4u);
  EXPECT_EQ((*counters)[1].name, "ens3");
  // In /proc/net/dev received bytes are the first column after the name and sent bytes the ninth,
  // so a mix-up would swap these two values.
  EXPECT_EQ((*counters)[1].rx, 1234567890u);
  EXPECT_EQ((*counters)[1].tx, 987654321u);
  EXPECT_FALSE(ParseNetDev("lo: 1 2 3\n"));

  const std::vector<Interface> interfaces = {
      {"lo", "", {"127.0.0.1/8", "::1/128"}},
      {"ens3", "52:54:00:12:34:56", {"10.0.0.5/24", "10.0.0.6/32", "fe80::5054:ff:fe12:3456/64"}},
      {"docker0", "02:42:ac:11:00:01", {"172.17.0.1/16"}},
      {"virbr0", "52:54:00:aa:bb:cc", {"192.168.122.1/24"}},
      {"ovs-system", "8a:1f:00:00:00:01", {}},
      {"ens4", "52:54:00:00:00:04", {"fe80::1/64"}},
      {"ens5", "52:54:00:00:00:05", {"10.1.0.5/16"}},  // no counters
      {"veth0", "00:00:00:00:00:00", {}},
  };
  // Of eight interfaces only ens3 and ens4 come out. ens5 has an address but is dropped for want
  // of counters. An interface with addresses of one family only stays, and its other list is
  // written as [] instead of null. Addresses keep their prefix length and their order.
  const auto rows = BuildNetworkInfo(interfaces, *counters);
  EXPECT_EQ(json::Write(rows),
            R"([{"name":"ens3","ipv4":["10.0.0.5/24","10.0.0.6/32"],"ipv6":["fe80::5054:ff:fe12:3456/64"],)"
            R"("tx":987654321,"rx":1234567890},)"
            R"({"name":"ens4","ipv4":[],"ipv6":["fe80::1/64"],"tx":84,"rx":42}])");
}

// Every reading failing: the record keeps its shape, the failures are printed.
TEST(PsutilReaders, EmptyRootGivesTheFailureShape) {
  TempDir empty;
  // Prints nothing and exits with 0, so the command readings leave zeros without adding messages;
  // what is printed comes from the missing files.
  FakeShell sh("");
  HostSource src{.root = empty.Path(), .shell = sh.Source().shell};
  Resources r;
  ::testing::internal::CaptureStdout();
  GetResources(src, r);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string base = empty.Path();
  // The order shows the sequence of the readings: host, load, memory, disks. Only the load message
  // ends in a newline, so the others run together, and the missing network file causes no message.
  EXPECT_EQ(printed, "Failed to get host info: open " + base +
                         "/proc/sys/kernel/hostname: No such file or directory"
                         "get average load fail. err: open " + base + "/proc/loadavg: No such file or directory\n"
                         "Failed to get memory info: open " + base + "/proc/meminfo: No such file or directory"
                         "Failed to get disk partitions: open " + base + "/proc/filesystems: No such file or directory");
  // Host and load are flattened into the record, so without them their keys vanish altogether.
  // Memory, network and disk keep their keys and become null.
  EXPECT_EQ(json::Write(r),
            R"({"ordanix_uptime":{"uptime":0,"time_now":0},"running_procs":0,"total_procs":0,"logical_processor":0,)"
            R"("cpu":{"user":0,"nice":0,"system":0,"idle":0,"iowait":0,"irq":0,"softirq":0,"steal":0,"guest":0},)"
            R"("memory":null,"network":null,"disk":null})");

  // The list shape the system information answer relies on.
  EXPECT_EQ(json::Write(Processes{}), "null");
  // The optional makes the difference: a present but empty list is [], while the bare empty list
  // above is null.
  EXPECT_EQ(json::Write(std::optional<Processes>(Processes{})), "[]");
}

TEST(PsutilReaders, FixtureHostKeyOrder) {
  FakeShell sh("");
  Resources r;
  // Filled in by the caller beforehand; GetResources must leave it untouched, as the check on its
  // JSON confirms.
  r.VoktUptime = {.TimeStart = 12.5, .TimeNow = 1767000100};
  ::testing::internal::CaptureStdout();
  GetResources(sh.Source(), r);
  (void)::testing::internal::GetCapturedStdout();
  // ordered_json keeps keys as they appear in the text. The default json type sorts them by name,
  // which would hide a wrong order.
  const auto doc = nlohmann::ordered_json::parse(json::Write(r));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ordanix_uptime", "hostname", "uptime", "bootTime", "procs", "os",
                                            "platform", "platformFamily", "platformVersion", "kernelVersion",
                                            "kernelArch", "virtualizationSystem", "virtualizationRole", "hostId",
                                            "load1", "load5", "load15", "running_procs", "total_procs",
                                            "logical_processor", "cpu", "memory", "network", "disk"}));
  EXPECT_EQ(doc["ordanix_uptime"].dump(), R"({"uptime":12.5,"time_now":1767000100})");
  EXPECT_EQ(doc["logical_processor"], 7);
  EXPECT_EQ(doc["memory"]["total"], 16318748ull * 1024);
}

// ---- the real host ----

TEST(PsutilHost, RealHostShape) {
  Resources r;
  // Runs against the machine itself, so the checks below are ranges and relations that hold on any
  // Linux host, not fixed values.
  GetResources(r);
  ASSERT_TRUE(r.Host);
  EXPECT_FALSE(r.Host->Hostname.empty());
  EXPECT_GT(r.Host->BootTime, 0u);
  EXPECT_GT(r.Host->Procs, 0u);
  EXPECT_EQ(r.Host->OS, "linux");
  EXPECT_FALSE(r.Host->KernelVersion.empty());
  ASSERT_TRUE(r.Load);
  EXPECT_GE(r.Load->Load1, 0);
  EXPECT_GE(r.Cpu.LogicalProcessor, 1);
  EXPECT_GE(r.Cpu.TotalProcs, 1);
  EXPECT_GE(r.Cpu.TotalProcs, r.Cpu.RunningProcs);
  const CPUInfo& c = r.Cpu.CPU;
  for (float v : {c.User, c.System, c.Idle, c.Iowait}) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 100);
  }
  // Each share is rounded to a tenth before it is printed, so the sum may pass 100 slightly; the
  // half point allows for that.
  EXPECT_LE(c.User + c.System + c.Idle + c.Iowait, 100.5);
  // The parser does not fill these five, so they stay exactly 0 even on a busy host.
  EXPECT_EQ(c.Nice + c.Irq + c.SoftIrq + c.Steal + c.Guest, 0);
  ASSERT_TRUE(r.Memory);
  EXPECT_GT(r.Memory->Total, 0u);
  EXPECT_LE(r.Memory->Used, r.Memory->Total);
  EXPECT_LE(r.Memory->Available, r.Memory->Total);
  for (const auto& n : r.Network) EXPECT_NE(n.Name, "lo");
  for (const auto& d : r.Disk) {
    EXPECT_FALSE(d.Path.empty());
    EXPECT_NE(d.Fstype, "tmpfs");
    EXPECT_NE(d.Fstype, "proc");
  }
  const auto doc = nlohmann::json::parse(json::Write(r));
  EXPECT_EQ(doc["memory"]["total"], r.Memory->Total);
  EXPECT_EQ(doc["logical_processor"], r.Cpu.LogicalProcessor);
  EXPECT_EQ(doc["hostname"], r.Host->Hostname);
}

TEST(PsutilHost, RealRunnerProcesses) {
  // A real process whose command line names the runner: sleep under a runner's name.
  TempDir dir;
  const std::string runner = dir / "zqrunner";
  // ps shows the name a program was started under, so the link makes a plain sleep pass the grep
  // for zqrunner.
  ASSERT_EQ(::symlink("/bin/sleep", runner.c_str()), 0);
  runtime::SpawnOptions o;
  o.argv = {runner, "120", "0"};
  auto child = runtime::Spawn(o);
  ASSERT_TRUE(child) << child.error().Text();

  // Matches on the child's pid as well as the filter, so another process with a similar command
  // line cannot be taken for it. It gives up after 50 looks, with 5 seconds of waiting in all, and
  // returns an empty optional.
  auto find = [&](std::string_view filter, std::string_view sort) {
    // ps may not list a child that has only just started; look a few times.
    for (int i = 0; i < 50; ++i) {
      Processes list;
      GetProcesses(list, filter, sort, 0);
      for (const auto& p : list) {
        if (p.Pid == child->Pid()) return std::optional<Process>(p);
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::optional<Process>();
  };
  const std::string own = runner + " 120 0";
  for (const char* sort : {"cpu", "mem"}) {
    // The temporary directory appears in the child's command line, which makes its path a filter
    // that other runners on the host should not match.
    auto row = find(dir.Path(), sort);
    ASSERT_TRUE(row) << sort;
    EXPECT_EQ(row->Command, own);
    EXPECT_GT(row->Rss, 0);
    // The size is a whole number of KiB turned into bytes, so a remainder would mean that the
    // scaling was lost.
    EXPECT_EQ(std::fmod(row->Rss, 1024), 0);
  }
  Processes none;
  // The command continues with a slash after the directory, not with -other, so the child must not
  // be listed.
  GetProcesses(none, dir.Path() + "-other", "cpu", 0);
  for (const auto& p : none) EXPECT_NE(p.Pid, child->Pid());
  Processes one;
  // Relies on the child still sleeping: at least one row then names the runner, and the limit cuts
  // the list to exactly one.
  GetProcesses(one, "", "cpu", 1);
  EXPECT_EQ(one.size(), 1u);
}

}  // namespace
}  // namespace ordanix::host::psutil
