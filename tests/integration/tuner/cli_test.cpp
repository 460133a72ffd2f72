// The command line of the built program: flags, help, version, exit statuses.
#include <gtest/gtest.h>

#include <sstream>

#include "build_info.h"
#include "dbknob_runner.h"

namespace ordanix::tuner::testing {
namespace {

// Takes the version from the build, so a new release needs no change here.
const std::string kVersionLine = std::string("dbknob ") + ordanix::build::kVersion + " (linux amd64)\n";

// The name is searched with two spaces before it and one after, as it stands at the start of a
// help entry. That way "--version" is not found inside "--pg-version", nor in the running text of
// another flag.
TEST(DbknobCli, HelpListsEveryFlagWithItsText) {
  struct Flag {
    const char* name;
    const char* text;
  } flags[] = {
      {"--memory",
       "Amount of memory to base recommendations on in the PostgreSQL format <int value><units>, e.g., 4GB. "
       "Default is to use all memory"},
      {"--cpus", "Number of CPU cores to base recommendations on. Default is equal to number of cores"},
      {"--pg-version",
       "Major version of PostgreSQL to base recommendations on. Default is determined via pg_config. Valid values: "
       "18, 17, 16, 15, 14, 13, 12, 11, 10, 9.6"},
      {"--wal-disk-size", "Size of the disk where the write-ahead log resides"},
      {"--max-conns", "Max number of connections for the database. Default is equal to our best recommendation"},
      {"--max-bg-workers", "Max number of background workers"},
      {"--conf-path", "Path to postgresql.conf. If blank, heuristics will be used to find it"},
      {"--out-path", "Path to write the new configuration file. If blank, will use the same file that is read from"},
      {"--pg-config", "Path to the pg_config binary"},
      {"--yes", "Answer 'yes' to every prompt"},
      {"--quiet", "Show only the total recommendations at the end"},
      {"--color", "Use color in output (works best on dark terminals)"},
      {"--dry-run", "Whether to just show the changes without overwriting the configuration file"},
      {"--restore", "Whether to restore a previously made conf file backup"},
      {"--version", "Show the version of this tool"},
  };
  for (const char* help : {"--help", "-h"}) {
    Outcome o = RunDbknob({.args = {help}});
    EXPECT_EQ(o.status, 0) << help;
    EXPECT_EQ(o.err, "");
    for (const auto& f : flags) {
      EXPECT_NE(o.out.find(std::string("  ") + f.name + " "), std::string::npos) << f.name;
      EXPECT_NE(o.out.find(f.text), std::string::npos) << f.text;
    }
    // Long names only: the single short option is the help request.
    std::istringstream lines(o.out);
    std::string line;
    while (std::getline(lines, line)) {
      // Picks the lines that start with a single-dash option; the one such line allowed is the
      // entry for help.
      if (line.rfind("  -", 0) == 0 && line.rfind("  --", 0) != 0) {
        EXPECT_EQ(line.rfind("  -h,--help", 0), 0u) << line;
      }
    }
  }
}

// The other flags would restore or rewrite the file if they were acted on. The unchanged content
// and the single directory entry show that no write and no backup took place.
TEST(DbknobCli, VersionWinsOverEveryOtherFlag) {
  TempDir dir;
  std::string conf = dir.Write("postgresql.conf", "shared_buffers = 128MB\n");
  Outcome o = RunDbknob({.args = {"--memory=8GB", "--version", "--yes", "--conf-path", conf, "--restore"}});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kVersionLine);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(ReadFile(conf), "shared_buffers = 128MB\n");
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);
}

// Status 2 is for a command line that is wrong in itself; failures during the run exit with 1.
// Several numbers lie just past an integer type: 4294967296 is 2^32, 2147483648 is 2^31 and
// 18446744073709551616 is 2^64. They must be refused and quoted as typed, not wrapped to a small
// value that would pass.
TEST(DbknobCli, CommandLineErrorsExitTwoWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--cpus=-5"}, "-5"},
      {{"--cpus", "-1"}, "-1"},
      {{"--cpus=4294967296"}, "4294967296"},
      {{"--cpus=abc"}, "abc"},
      {{"--cpus=010x"}, "010x"},
      {{"--max-conns=-1"}, "-1"},
      {{"--max-conns=18446744073709551616"}, "18446744073709551616"},
      {{"--max-bg-workers=many"}, "many"},
      {{"--max-bg-workers=2147483648"}, "2147483648"},
      {{"--yes=maybe"}, "maybe"},
      {{"--memory"}, "--memory"},
      {{"-m", "4GB"}, "not expected: -m 4GB\n"},
      {{"stray"}, "stray"},
      {{"one", "two", "three"}, "not expected: one two three\n"},
      // Values refused on their own, whatever the host: usage errors too.
      {{"--cpus=-3"}, "-3"},
      {{"--memory=lots"}, "invalid --memory \"lots\""},
      {{"--memory=8G"}, "invalid --memory \"8G\""},
      {{"--memory=8gb"}, "invalid --memory"},
      {{"--memory=0GB"}, "greater than zero"},
      {{"--memory=-1GB"}, "invalid --memory"},
      {{"--wal-disk-size=lots"}, "invalid --wal-disk-size"},
      {{"--wal-disk-size=10MB"}, "too small"},
      {{"--pg-version=8"}, "unsupported PostgreSQL version \"8\""},
      {{"--pg-version=8.4"}, "unsupported PostgreSQL version \"8.4\""},
      {{"--pg-version=19"}, "valid values: 18, 17, 16, 15, 14, 13, 12, 11, 10, 9.6"},
      {{"--max-conns=300000"}, "--max-conns"},
      {{"--max-bg-workers=-3"}, "--max-bg-workers"},
      {{"--restore", "--memory=lots"}, "invalid --memory"},
  };
  TempDir dir;
  const std::string original = "shared_buffers = 128MB\n";
  std::string conf = dir.Write("postgresql.conf", original);
  for (const auto& c : cases) {
    // A usable file and --yes come first, so nothing but the case's own flags can be the reason
    // for the refusal and no question is asked. The case goes last because the lone "--memory"
    // must have nothing after it to take as its value.
    std::vector<std::string> args{"--conf-path=" + conf, "--yes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunDbknob({.args = args});
    EXPECT_EQ(o.status, 2) << c.args.front() << ": " << o.err;
    // Nothing on standard output: the refusal comes before any recommendation is printed.
    EXPECT_EQ(o.out, "") << c.args.front();
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Usage: dbknob"), std::string::npos) << c.args.front();
    EXPECT_EQ(ReadFile(conf), original);
  }
  // One look after all the cases is enough, since a backup or temporary file left by any of them
  // would still be there.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"postgresql.conf"});
}

// Flags given as --name value and --name=value, booleans as --name and
// --name=false, all reach the engine alike.
TEST(DbknobCli, BothFlagFormsReachTheEngine) {
  // Both runs are dry, so the second reads the same file as the first and the outputs can be
  // compared in full. The memory, CPU count and version are given, which keeps the host's own out
  // of the result.
  TempDir dir;
  std::string conf = dir.Write("postgresql.conf", "#shared_buffers = 128MB\n");
  Outcome spaced = RunDbknob({.args = {"--conf-path", conf, "--memory", "8GB", "--cpus", "4", "--pg-version", "15",
                                       "--max-conns", "50", "--yes", "--dry-run"}});
  Outcome joined = RunDbknob({.args = {"--conf-path=" + conf, "--memory=8GB", "--cpus=4", "--pg-version=15",
                                       "--max-conns=50", "--yes", "--dry-run=true"}});
  EXPECT_EQ(spaced.status, 0) << spaced.err;
  EXPECT_EQ(spaced.out, joined.out);
  // A quarter of the 8GB given, so the flag's value did reach the calculation. Equal outputs alone
  // would not show that, as both forms could have been ignored alike.
  EXPECT_NE(spaced.out.find("shared_buffers = 2GB"), std::string::npos);
  EXPECT_NE(spaced.out.find("max_connections = 50"), std::string::npos);

  // --yes=false: the questions are asked, and the empty input ends them.
  Outcome asked = RunDbknob({.args = {"--conf-path", conf, "--memory=8GB", "--cpus=4", "--pg-version=15",
                                      "--yes=false", "--dry-run=false"}});
  EXPECT_EQ(asked.status, 1);
  EXPECT_NE(asked.out.find("[(y)es/(n)o]"), std::string::npos);
  EXPECT_NE(asked.err.find("input ended"), std::string::npos) << asked.err;
  EXPECT_EQ(ReadFile(conf), "#shared_buffers = 128MB\n");

  // Colour is on by default but only on a terminal; --color=false is accepted.
  Outcome plain = RunDbknob({.args = {"--conf-path", conf, "--memory=8GB", "--cpus=4", "--pg-version=15", "--yes",
                                      "--dry-run", "--color=false", "--quiet"}});
  EXPECT_EQ(plain.status, 0) << plain.err;
  // Escape followed by "[" starts a terminal colour sequence; none may appear in captured output.
  EXPECT_EQ(plain.out.find("\033["), std::string::npos);
}

// Here the command line is well formed, and the run fails on the combination of values or on the
// file, hence status 1 and not 2.
TEST(DbknobCli, FailuresOfTheRunExitOneAndTouchNothing) {
  TempDir dir;
  const std::string original = "shared_buffers = 128MB\n";
  std::string conf = dir.Write("postgresql.conf", original);
  std::string subdir = dir.path() + "/sub";
  // Writing a file below it is what makes "sub" exist as a directory, ready to be passed where a
  // file is expected.
  dir.Write("sub/keep", "");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      // Within each flag's own limits, but too many processes with the
      // connections recommended for 8GB.
      {{"--max-bg-workers=262100"}, "more processes than PostgreSQL allows"},
      {{"--conf-path=" + dir.path() + "/missing.conf"}, "No such file or directory"},
      {{"--conf-path=" + subdir}, "is a directory"},
  };
  for (const auto& c : cases) {
    // Memory, CPUs and version are fixed, so the recommended number of connections, and with it
    // the process limit in the first case, does not vary with the host. Two cases give --conf-path
    // a second time; the later one must win for their message to appear.
    std::vector<std::string> args{"--conf-path=" + conf, "--memory=8GB", "--cpus=4", "--pg-version=15", "--yes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunDbknob({.args = args});
    EXPECT_EQ(o.status, 1) << c.args.front() << ": " << o.out;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args.front() << ": " << o.err;
    EXPECT_EQ(ReadFile(conf), original);
  }
  // No backup was left behind, and the path that did not exist was not created either.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"postgresql.conf", "sub"}));
}

// The path points into a directory that holds only the configuration file, so a PostgreSQL
// installed on the host cannot supply the version. As --pg-version is not given either, the tool
// has to stop with status 1 instead of assuming one.
TEST(DbknobCli, MissingPgConfigWithoutVersionIsAClearError) {
  TempDir dir;
  std::string conf = dir.Write("postgresql.conf", "");
  Outcome o = RunDbknob(
      {.args = {"--conf-path", conf, "--memory=1GB", "--cpus=1", "--yes", "--pg-config", dir.path() + "/pg_config"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot find the PostgreSQL version"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace ordanix::tuner::testing
