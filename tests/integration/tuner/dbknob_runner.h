// Runs the built dbknob (or any program) with a given environment and input.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ordanix::tuner::testing {

struct Outcome {
  int status = -1;  // exit status, -1 when killed by a signal
  std::string out;
  std::string err;
};

struct RunSpec {
  std::vector<std::string> args{};
  std::string input{};                       // written to standard input
  std::map<std::string, std::string> env{};  // on top of a minimal PATH
  std::optional<std::string> user{};         // run through runuser as this user
};

// The program under test.
std::string DbknobPath();

// Runs `program`; the environment holds PATH and `spec.env` only, so the
// host's PGDATA and search locations never leak in.
Outcome RunProgram(const std::string& program, const RunSpec& spec);

inline Outcome RunDbknob(const RunSpec& spec) { return RunProgram(DbknobPath(), spec); }

// A fresh directory below /tmp, removed by its destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text, unsigned mode = 0600) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// Names in a directory, sorted.
std::vector<std::string> ListDir(const std::string& path);

// Whether CI=true: then missing servers fail instead of skipping.
bool InCi();

}  // namespace ordanix::tuner::testing
