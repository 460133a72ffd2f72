// Test vectors of the key hierarchy, made by tests/fixtures/crypt/make_vectors.py
// (hashlib and the openssl command line), and small helpers around them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace ordanix::crypttest {

// Bytes of a hex text.
std::string Unhex(const std::string& hex);
std::string Hex(const std::string& bytes);

// The committed vectors.
const nlohmann::json& CommittedVectors();

// Runs the generator with `seed` into `dir`; nullopt with `why` set when python3 or
// openssl is not there.
std::optional<nlohmann::json> FreshVectors(int seed, const std::filesystem::path& dir, std::string& why);

// A temporary directory removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// The configuration record of one hierarchy vector (key material only).
config::Config ConfigOf(const nlohmann::json& hierarchy);

// Writes the vector's key file into `dir` and points the key lookup at it until
// destruction.
class KeyDirScope {
 public:
  KeyDirScope(const TempDir& dir, const nlohmann::json& hierarchy);
  ~KeyDirScope();
  KeyDirScope(const KeyDirScope&) = delete;
  KeyDirScope& operator=(const KeyDirScope&) = delete;
};

}  // namespace ordanix::crypttest
