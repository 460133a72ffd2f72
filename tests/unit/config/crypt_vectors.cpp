/*
 * Supplies the key hierarchy tests with vectors, temporary directories and a redirected key
 * lookup. Vectors come as JSON, from the committed file or from a generator run, with binary
 * values as hex; ConfigOf and KeyDirScope turn one vector into a record and a key file on disk.
 * The key directory override is shared by the whole process, so a TempDir must outlive the
 * KeyDirScope that points into it.
 */
#include "crypt_vectors.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/key.h"

namespace ordanix::crypttest {

namespace fs = std::filesystem;

std::string Unhex(const std::string& hex) {
  if (hex.size() % 2) throw std::invalid_argument("odd hex length");
  std::string out;
  // Two digits make one byte: "0aff" becomes 0x0a and 0xff.
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15; a negative char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

namespace {

nlohmann::json readJson(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return nlohmann::json::parse(in);
}

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

const nlohmann::json& CommittedVectors() {
  // Parsed once, on the first call; the document lives until exit, so tests may hold references
  // into it.
  static const nlohmann::json doc = readJson(fs::path(ORDANIX_CRYPT_FIXTURES) / "vectors.json");
  return doc;
}

std::optional<nlohmann::json> FreshVectors(int seed, const fs::path& dir, std::string& why) {
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (!onPath(python)) {
    why = "python3 is not installed";
    return std::nullopt;
  }
  if (!onPath("openssl")) {
    why = "the openssl command is not installed";
    return std::nullopt;
  }
  const fs::path out = dir / "fresh.json";
  const std::string cmd = python + " " + (fs::path(ORDANIX_CRYPT_FIXTURES) / "make_vectors.py").string() +
                          " --seed " + std::to_string(seed) + " --out " + out.string();
  // A missing tool is a reason to skip, but a generator that runs and fails is an error, hence the
  // throw.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("generator failed: " + cmd);
  return readJson(out);
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "crypt-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + (path_ / name).string());
}

config::Config ConfigOf(const nlohmann::json& h) {
  config::Config c;
  c.Material.Mask = h.at("mask");
  c.Material.Material0 = h.at("s_0");
  c.Material.KdigestMethod = h.at("sr_digest_method");
  c.Material.Klength = h.at("sr_length");
  c.Material.Kiterations = h.at("sr_iterations");
  c.Crypt.AesKek = h.at("kek");
  c.Crypt.AesDek = h.at("dek");
  c.Crypt.AesMethod = h.at("aes_method");
  return c;
}

KeyDirScope::KeyDirScope(const TempDir& dir, const nlohmann::json& h) {
  dir.Write(".cc", Unhex(h.at("key_file_hex")));
  config::SetKeyDirForTesting(dir.path().string());
}

KeyDirScope::~KeyDirScope() { config::SetKeyDirForTesting(""); }

}  // namespace ordanix::crypttest
