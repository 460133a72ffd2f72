// PostgreSQL major versions the engine knows, and how to learn the installed one.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tuner/result.h"

namespace ordanix::tuner {

// A major version; `number` orders them (9.6 -> 96, 10 -> 100, 18 -> 180).
struct PgVersion {
  std::string text;
  int number = 0;
  friend bool operator==(const PgVersion&, const PgVersion&) = default;
};

// Newest first, as the help text lists them.
inline constexpr std::array<std::string_view, 10> kSupportedVersions{"18", "17", "16", "15", "14",
                                                                     "13", "12", "11", "10", "9.6"};

// "18, 17, ..., 9.6"
std::string SupportedVersionList();

// A value of --pg-version: exactly one of the supported major versions.
Result<PgVersion> ParseVersionFlag(std::string_view text);

// The major version in `pg_config --version` output ("PostgreSQL 15.18 (Debian
// 15.18-0+deb12u1)" -> 15, "PostgreSQL 9.6.24" -> 9.6, "PostgreSQL 17beta1" -> 17);
// it must be a supported one.
Result<PgVersion> ParsePgConfigVersion(std::string_view output);

// What a program printed, and how it ended.
struct CommandOutput {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs `program` (looked up in PATH unless it contains a slash) with `args`,
// without a shell, standard input closed, and waits at most `limit`.
Result<CommandOutput> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `<pg_config> --<option>` and returns its first output line.
Result<std::string> QueryPgConfig(const std::string& pg_config, std::string_view option);

// The installed version, through `pg_config --version`.
Result<PgVersion> DetectVersion(const std::string& pg_config);

}  // namespace ordanix::tuner
