// The tuning engine behind dbknob's command line: it finds and reads the
// configuration file, recommends settings, asks, backs up, writes or restores.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace ordanix::tuner {

// The flag values, one field per flag (--version excepted).
struct Options {
  std::string memory;
  unsigned cpus = 0;
  std::string pg_version;
  std::string wal_disk_size;
  std::uint64_t max_conns = 0;
  int max_bg_workers = 16;
  std::string conf_path;
  std::string out_path;
  std::string pg_config = "pg_config";
  bool yes = false;
  bool quiet = false;
  bool color = true;
  bool dry_run = false;
  bool restore = false;
  std::string profile;  // empty: the default profile (a dedicated host)
};

// Whether standard input and output are terminals. Without a terminal the
// engine never asks which of several configuration files to use, and it
// writes no colour codes.
struct Terminal {
  bool input = false;
  bool output = false;
};

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;

// Runs one tuning or restore. Questions go to `out`, answers come from `in`,
// failures are reported on `err`. Returns the process's exit status.
int Run(const Options& options, std::istream& in, std::ostream& out, std::ostream& err, Terminal terminal = {});

}  // namespace ordanix::tuner
