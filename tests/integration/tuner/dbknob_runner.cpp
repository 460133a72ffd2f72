/*
 * Starts a program in a child process with a controlled environment, waits for it, and returns its
 * exit status and captured output. RunProgram sends the three standard streams through files in a
 * TempDir of its own, so large output cannot fill a pipe and block the child. The same TempDir and
 * its Write supply the tests' configuration files, while ReadFile and ListDir let them check what
 * a run left behind.
 */
#include "dbknob_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ordanix::tuner::testing {

namespace fs = std::filesystem;

std::string DbknobPath() {
  // An unset variable, an empty one and a directory without bin/dbknob all fall back to the path
  // compiled in as DBKNOB_BINARY.
  if (const char* dir = std::getenv("ORDANIX_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    std::string p = std::string(dir) + "/bin/dbknob";
    if (fs::exists(p)) return p;
  }
  return DBKNOB_BINARY;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
  // directory_iterator yields entries in no defined order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/dbknob-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);  // unprivileged test users must reach their files
}

TempDir::~TempDir() {
  // With an error_code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text, unsigned mode) const {
  std::string p = path_ + "/" + name;
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
  return p;
}

Outcome RunProgram(const std::string& program, const RunSpec& spec) {
  TempDir io;
  std::string in_path = io.Write("stdin", spec.input, 0644);
  std::string out_path = io.path() + "/stdout";
  std::string err_path = io.path() + "/stderr";

  std::vector<std::string> argv;
  if (spec.user) {
    argv = {"/usr/sbin/runuser", "-u", *spec.user, "--"};
    if (!fs::exists(argv[0])) argv[0] = "/sbin/runuser";
  }
  argv.push_back(program);
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"};
  for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);

  std::vector<char*> cargv;
  // These pointers borrow the strings' buffers, so argv and env must not be changed from here
  // until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens these files before it executes runuser, so the streams work even though the
  // target user may not own them.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome o;
  // posix_spawn returns the error number itself; status stays at its default of -1 and err tells
  // this case from death by a signal.
  if (rc != 0) {
    o.err = "spawn failed: " + std::to_string(rc);
    return o;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadFile(out_path);
  o.err = ReadFile(err_path);
  return o;
}

}  // namespace ordanix::tuner::testing
