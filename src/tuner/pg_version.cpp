// Supported versions, version parsing and the pg_config call.
#include "tuner/pg_version.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/unique_fd.h"

// Turns a version, typed by the user or printed by pg_config, into one of the supported major
// versions. DetectVersion gets the version line through QueryPgConfig, which runs the program with
// RunCommand; ParsePgConfigVersion then cuts out the major part and looks it up in the table that
// ParseVersionFlag also uses. Failures travel up as error results, with advice on flags added on
// the way. RunCommand depends on its order: spawn, drop the parent's write ends, drain both pipes,
// then reap the child.
extern char** environ;

namespace ordanix::tuner {
namespace {

std::optional<PgVersion> Lookup(std::string_view text) {
  for (std::string_view v : kSupportedVersions) {
    if (v != text) continue;
    // "16" becomes 160 and "9.6" becomes 96, so comparing numbers puts 9.6 below 10 (100).
    int number = v == "9.6" ? 96 : std::stoi(std::string(v)) * 10;
    return PgVersion{std::string(v), number};
  }
  return std::nullopt;
}

using Fd = ordanix::base::UniqueFd;

}  // namespace

std::string SupportedVersionList() {
  std::string list;
  for (std::string_view v : kSupportedVersions) {
    if (!list.empty()) list += ", ";
    list += v;
  }
  return list;
}

Result<PgVersion> ParseVersionFlag(std::string_view text) {
  if (auto v = Lookup(text)) return *v;
  return Fail("unsupported PostgreSQL version \"{}\" (--pg-version); valid values: {}", text, SupportedVersionList());
}

Result<PgVersion> ParsePgConfigVersion(std::string_view output) {
  std::string_view s = output;
  auto nl = s.find('\n');
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  constexpr std::string_view kPrefix = "PostgreSQL ";
  auto at = s.find(kPrefix);
  if (at == std::string_view::npos) return Fail("unexpected pg_config --version output: \"{}\"", s);
  std::string_view rest = s.substr(at + kPrefix.size());
  std::size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == 0) return Fail("unexpected pg_config --version output: \"{}\"", s);
  std::string major(rest.substr(0, i));
  // Before 10 the major version had two parts (9.6.24 -> 9.6).
  if (major == "9" && i + 1 < rest.size() && rest[i] == '.') {
    // For "9.6.24" the second scan stops at the next dot and leaves "9.6"; "9" alone is not in the
    // table. From 10 on the first number is enough, so "16.4" gives "16".
    std::size_t j = i + 1;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
    major = std::string(rest.substr(0, j));
  }
  if (auto v = Lookup(major)) return *v;
  return Fail("PostgreSQL {} (from pg_config) is not supported; valid versions: {}; give --pg-version to override",
              major, SupportedVersionList());
}

Result<CommandOutput> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below do
  // not carry the flag and stay open as its output and error streams.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail("cannot run {}: {}", program, std::strerror(errno));
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail("cannot run {}: {}", program, std::strerror(errno));
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.Get(), 2);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argv_text, so that vector must be complete before this
  // loop and stay unchanged until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is reported and not errno.
  if (rc != 0) return Fail("cannot run {}: {}", program, std::strerror(rc));
  // While the parent still holds a write end, the pipe never reports end of file, and the loop
  // below would run until the deadline.
  out_write.Reset();
  err_write.Reset();

  CommandOutput result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  // Both pipes are watched together: reading one to its end first could hang when the child blocks
  // on the other, full one.
  pollfd fds[2] = {{out_read.Get(), POLLIN, 0}, {err_read.Get(), POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // Recomputed on each pass, so neither interrupted calls nor steady output can stretch the
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[k].fd, buf, sizeof(buf));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // poll skips negative descriptors, which retires this pipe while the other is still read.
        fds[k].fd = -1;
        --open_fds;
        continue;
      }
      (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
    }
  }
  // The kill has to come before waitpid, which would otherwise wait for a child that may still be
  // running.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Fail("{} did not finish within {} ms", program, limit.count());
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Result<std::string> QueryPgConfig(const std::string& pg_config, std::string_view option) {
  auto run = RunCommand(pg_config, {"--" + std::string(option)});
  if (!run) return std::unexpected(run.error());
  if (run->exit_code != 0) {
    std::string why = run->err.substr(0, run->err.find('\n'));
    return Fail("{} --{} failed{}{}", pg_config, option, why.empty() ? "" : ": ", why);
  }
  // Without a newline, find gives npos and substr keeps the whole output.
  return run->out.substr(0, run->out.find('\n'));
}

Result<PgVersion> DetectVersion(const std::string& pg_config) {
  auto line = QueryPgConfig(pg_config, "version");
  if (!line) return Fail("cannot find the PostgreSQL version ({}); give --pg-version or --pg-config", line.error());
  return ParsePgConfigVersion(*line);
}

}  // namespace ordanix::tuner
