// Loading at start, the .env overrides, the first access and reloads.
//
// The settings (parsed file, .env overrides) live here under the reload lock,
// which orders reloads and the first access; readers never take it: they read the
// published record through Cfg().
#include "config/loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/fs.h"
#include "config/decode.h"
#include "config/decrypt_password.h"
#include "config/env_file.h"
#include "config/flags.h"
#include "config/print.h"
#include "config/store.h"
#include "config/watch.h"

namespace ordanix::config {
namespace {

constexpr const char* kConfigName = "vokt";
constexpr const char* kInstallEtc = "/usr/quovantix/halvane/etc/";

std::mutex reloadMutex;  // orders reloads and the first access; guards the settings below
Settings settings;
std::string configPath;

std::string exeDirOrEmpty() {
  auto dir = common::ExecutableFolder();
  return dir ? *dir : std::string();
}

// strerror in the lower-case form the messages have always used.
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

// Go's %q of a text: double quotes, with backslashes and quotes escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + quoted(items[i]);
  return out + "]";
}

Result<std::shared_ptr<const toml::table>> readToml(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, reason(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, reason(EIO)));
  try {
    return std::make_shared<const toml::table>(toml::parse(text.str(), path));
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("While parsing config: {} at line {}, column {}", e.description(),
                            e.source().begin.line, e.source().begin.column));
  }
}

// The file named by --conf-file, or the first vokt.toml of the search path.
std::string chooseFile(const Flags& flags, const std::string& exeDir) {
  if (!flags.confFile.empty()) return flags.confFile;
  std::vector<std::string> dirs = {common::CleanPath(kInstallEtc), common::JoinPath({exeDir, "../etc"}),
                                   common::CleanPath("./")};
  for (const auto& dir : dirs) {
    std::string candidate = common::JoinPath({dir, std::string(kConfigName) + ".toml"});
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  std::fprintf(stderr, "no such config file\n");
  std::fprintf(stderr, "Config File %s Not Found in %s\n", quoted(kConfigName).c_str(), quotedList(dirs).c_str());
  std::exit(1);
}

void onFileChanged() {
  std::printf("Config file changed: %s\n", configPath.c_str());
  std::fflush(stdout);
  {
    // A file that does not read keeps the settings as they were.
    std::lock_guard lock(reloadMutex);
    if (auto table = readToml(configPath)) settings.file = *table;
  }
  reloadCfg();
}

// Applies the .env file to `s`; the caller holds the reload lock.
void applyEnv(Settings& s) {
  std::string path = common::JoinPath({s.exeDir, "../etc/.env"});
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  auto values = LoadEnvFile(path);
  if (!values) return;  // already printed; nothing is overridden
  auto get = [&](const char* name) {
    auto it = values->find(name);
    return it == values->end() ? std::string() : it->second;
  };
  std::string dbPassword = get("DATABASE_PROD_PWD");
  if (dbPassword.empty()) dbPassword = get("DATABASE_ZELMAR_PWD");
  s.overrides["db.password"] = dbPassword;
  s.overrides["redis.password"] = get("REDIS_PROD_PWD");
  s.overrides["material.s_0"] = get("S_MATERIAL0");
  s.overrides["crypt.dek"] = get("AES_DEK");
  s.overrides["crypt.kek"] = get("KEK_KEY");
  if (std::string mask = get("S_MASK"); !mask.empty()) {
    s.overrides["material.mask"] = mask;
  } else {
    s.overrides.erase("material.mask");
  }
}

}  // namespace

void replaceConfWithEnv() {
  std::lock_guard lock(reloadMutex);
  applyEnv(settings);
}

void LoadAtStart(int argc, char** argv) {
  Flags flags = ParseFlags(argc, argv);
  if (flags.version) {
    PrintBuildLine();
    std::exit(0);
  }
  auto exeDir = common::ExecutableFolder();
  if (!exeDir) {
    std::fprintf(stderr, "config.init(fail to get executable path): %s\n", exeDir.error().Text().c_str());
    std::exit(1);
  }
  std::string path = chooseFile(flags, *exeDir);
  auto table = readToml(path);
  if (!table) {
    std::fprintf(stderr, "read config error\n%s\n", table.error().Text().c_str());
    std::exit(1);
  }
  {
    std::lock_guard lock(reloadMutex);
    settings.exeDir = *exeDir;
    settings.file = *table;
    configPath = path;
  }
  WatchFile(path, onFileChanged);
  replaceConfWithEnv();
}

std::string ConfigFilePath() {
  std::lock_guard lock(reloadMutex);
  return configPath;
}

void reloadCfg() {
  std::lock_guard lock(reloadMutex);
  applyEnv(settings);
  Decoded next = Decode(settings);
  if (!next.errors.empty()) {
    std::string all;
    for (const auto& e : next.errors) all += (all.empty() ? "" : "; ") + e;
    std::printf("error: Failed to reload config: %s\n", all.c_str());
    std::fflush(stdout);
    return;
  }
  decryptPassword(next.record);
  std::string text = MaskedText(next.record);
  Publish(std::move(next.record));
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

namespace detail {

void firstAccess() {
  std::lock_guard lock(reloadMutex);
  if (Published()) return;
  if (settings.exeDir.empty()) settings.exeDir = exeDirOrEmpty();
  Decoded first = Decode(settings);  // errors leave fields empty and are not reported
  decryptPassword(first.record);
  Publish(std::move(first.record));
}

}  // namespace detail
}  // namespace ordanix::config
