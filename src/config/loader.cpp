// Loading at start, the .env overrides, the first access and reloads.
//
// The settings (parsed file, .env overrides) live here under the reload lock,
// which orders reloads and the first access; readers never take it: they read the
// published record through Cfg().
#include "config/loader.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/stdout.h"
#include "config/decode.h"
#include "config/decrypt_password.h"
#include "config/env_file.h"
#include "config/flags.h"
#include "config/internal/check.h"
#include "config/internal/store.h"
#include "config/print.h"
#include "config/reload_hook.h"
#include "config/reload_metrics.h"
#include "config/toml_text.h"
#include "config/watch.h"

namespace ordanix::config {
namespace {

constexpr const char* kConfigName = "vokt";
constexpr const char* kInstallEtc = "/usr/quovantix/halvane/etc/";

std::mutex reloadMutex;  // orders reloads and the first access; guards the settings below
Settings settings;
std::string configPath;

std::string exeDirOrEmpty() {
  auto dir = base::ExecutableFolder();
  return dir ? *dir : std::string();
}

// A text in double quotes, with backslashes and quotes escaped only.
std::string quoted(const std::string& s) { return base::Quote(s, base::QuoteMode::kQuotesOnly); }

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + quoted(items[i]);
  return out + "]";
}

// Each key that is not used as written: a line on standard output, where loading
// prints, and a warning for the daemon's log. Called outside the reload lock.
void tellKeyProblems(const std::vector<KeyProblem>& problems, const std::string& path) {
  for (const auto& p : problems) {
    base::PrintLine(fmt::format("config warning: {}: {}", p.key, p.problem));
    detail::notify({Notice::Level::kWarn, std::string(kKeyWarningMessage),
                    {{"key", p.key}, {"problem", p.problem}, {"path", path}}});
  }
  if (!problems.empty()) std::fflush(stdout);
}

enum class Read { kAtStart, kReload };

Result<std::shared_ptr<const toml::table>> readToml(const std::string& path, Read when) {
  auto text = base::ReadRegularFile(path, {.lowerCaseReason = true});
  if (!text) return Fail(text.error());
  // An empty file is valid TOML (all defaults), but on a reload it is a file caught
  // between truncation and writing.
  if (when == Read::kReload && text->find_first_not_of(" \t\r\n") == std::string::npos)
    return Fail(fmt::format("read {}: the file is empty", path), ErrorKind::kInvalidInput);
  return ParseConfigText(*text, path);
}

// The file named by --conf-file, or the first vokt.toml of the search path.
Expected<std::string, ExitRequest> chooseFile(const Flags& flags, const std::string& exeDir) {
  if (!flags.confFile.empty()) return flags.confFile;
  std::vector<std::string> dirs = {base::CleanPath(kInstallEtc), base::JoinPath({exeDir, "../etc"}),
                                   base::CleanPath("./")};
  for (const auto& dir : dirs) {
    std::string candidate = base::JoinPath({dir, std::string(kConfigName) + ".toml"});
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return std::unexpected(ExitRequest{
      1, "", fmt::format("no such config file\nConfig File {} Not Found in {}\n", quoted(kConfigName), quotedList(dirs))});
}

void onFileChanged() {
  base::PrintLine("Config file changed: " + configPath);
  std::fflush(stdout);
  std::optional<Error> failed;
  {
    // A file that does not read keeps the settings as they were.
    std::lock_guard lock(reloadMutex);
    auto table = readToml(configPath, Read::kReload);
    // A read that a writer overlapped is dropped: the watch reads again once quiet.
    if (ConfigFileUnchanged()) {
      if (table) {
        settings.file = *table;
      } else {
        failed = table.error();
      }
    }
  }
  // Outside the lock: the hook logs, and the log may read the configuration.
  if (failed) detail::warnReloadFailed(configPath, failed->Text());
  const bool published = reloadCfg();
  config::CountConfigReload(!failed && published);
}

// Applies the .env file to `s`; the caller holds the reload lock.
void applyEnv(Settings& s) {
  std::string path = base::JoinPath({s.exeDir, "../etc/.env"});
  base::PrintLine(path);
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

Expected<void, ExitRequest> LoadAtStart(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv);
  if (!flags) return std::unexpected(flags.error());
  if (flags->version) return std::unexpected(ExitRequest{0, BuildLine(), ""});
  auto exeDir = base::ExecutableFolder();
  if (!exeDir) {
    return std::unexpected(
        ExitRequest{1, "", "config.init(fail to get executable path): " + exeDir.error().Text() + "\n"});
  }
  auto chosen = chooseFile(*flags, *exeDir);
  if (!chosen) return std::unexpected(chosen.error());
  const std::string& path = *chosen;
  auto table = readToml(path, Read::kAtStart);
  if (!table) return std::unexpected(ExitRequest{1, "", "read config error\n" + table.error().Text() + "\n"});
  {
    std::lock_guard lock(reloadMutex);
    settings.exeDir = *exeDir;
    settings.file = *table;
    configPath = path;
  }
  (void)StartConfigWatch(path, onFileChanged);  // a failed watch just means changes are not seen
  replaceConfWithEnv();
  return {};
}

std::string ConfigFilePath() {
  std::lock_guard lock(reloadMutex);
  return configPath;
}

bool reloadCfg() {
  std::string failedPath;
  std::optional<Error> failed;
  std::vector<KeyProblem> problems;
  std::string path;
  std::optional<Notice> reloaded;
  {
    std::lock_guard lock(reloadMutex);
    applyEnv(settings);
    Decoded next = Decode(settings);
    problems = CheckSettings(settings, next, LoadPhase::kReload);
    path = configPath;
    if (!next.errors.empty()) {
      std::string all;
      for (const auto& e : next.errors) all += (all.empty() ? "" : "; ") + e;
      base::PrintLine("error: Failed to reload config: " + all);
      std::fflush(stdout);
      failedPath = configPath;
      failed = Error(all, ErrorKind::kInvalidInput);
    } else if (auto keyFile = decryptPasswordOnReload(next.record); !keyFile) {
      // Passwords decrypted without the key file would be wrong text: keep the record.
      failedPath = keyFile.error().path;
      failed = Error("the key file does not read, the current record stays: " + keyFile.error().error.Text());
    } else {
      std::string text = MaskedText(next.record);
      std::string changed;
      // Before the first access there is no record to compare with (and Cfg would
      // take this lock to make one).
      if (detail::Published()) {
        for (const auto& c : ChangedKeys(*Cfg(), next.record)) changed += (changed.empty() ? "" : " ") + c;
      }
      Publish(std::move(next.record));
      base::PrintLine(text);
      std::fflush(stdout);
      reloaded = Notice{Notice::Level::kInfo, std::string(kReloadedMessage),
                        {{"path", path}, {"changed", changed.empty() ? "none" : changed}}};
    }
  }
  // Outside the lock: the hooks log, and the log may read the configuration.
  tellKeyProblems(problems, path);
  if (failed) detail::warnReloadFailed(failedPath, failed->Text());
  if (reloaded) detail::notify(std::move(*reloaded));
  return !failed;
}

namespace detail {

void firstAccess() {
  std::vector<KeyProblem> problems;
  std::string path;
  {
    std::lock_guard lock(reloadMutex);
    if (Published()) return;
    if (settings.exeDir.empty()) settings.exeDir = exeDirOrEmpty();
    Decoded first = Decode(settings);  // a field that does not decode is left empty
    // A process that read no file (a test publishing its own record) has nothing to check.
    if (settings.file) problems = CheckSettings(settings, first, LoadPhase::kStart);
    path = configPath;
    decryptPassword(first.record);
    Publish(std::move(first.record));
  }
  tellKeyProblems(problems, path);
}

}  // namespace detail
}  // namespace ordanix::config
