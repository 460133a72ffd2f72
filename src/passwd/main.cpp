// ordanix-passwd: prints the encrypted form of a password read from standard input,
// for db.password, redis.password and the schedule servers' stored passwords.
//
// The configuration is loaded by the daemon's own loader (the same -c file or
// search path, the same ../etc/.env), and the key file is the one beside this
// program (../etc/.cc), so the tool must be installed beside ordanix. The loader's
// own lines (the .env path, failures) go to standard error: standard output holds
// the encrypted text alone.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/config.h"
#include "config/crypt.h"
#include "config/flags.h"
#include "config/key.h"
#include "config/loader.h"
#include "config/watch.h"
#include "passwd/encrypt.h"
#include "passwd/read_password.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int fail(const std::string& text) {
  std::fprintf(stderr, "ordanix-passwd: %s\n", text.c_str());
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string confFile;
  CLI::App app(
      "ordanix-passwd: reads a password from standard input (without echo on a terminal) and prints the text "
      "that ordanix decrypts to it, made with this installation's key file and key material",
      "ordanix-passwd");
  app.add_option("-c,--conf-file", confFile,
                 "the configuration file, as for ordanix; default: the first vokt.toml of ordanix's search path");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s\n%s", e.what(), app.help().c_str());
    return kUsage;
  }

  // Standard output is for the result only: the loader's lines go to standard error.
  std::fflush(stdout);
  const int out = dup(STDOUT_FILENO);
  if (out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return fail("cannot set standard output aside");

  std::vector<std::string> args = {"ordanix-passwd"};
  if (!confFile.empty()) args.insert(args.end(), {"-c", confFile});
  std::vector<char*> loaderArgv;
  for (auto& a : args) loaderArgv.push_back(a.data());
  loaderArgv.push_back(nullptr);
  if (auto loaded = ordanix::config::LoadAtStart(static_cast<int>(args.size()), loaderArgv.data()); !loaded)
    return ordanix::config::Report(loaded.error()) == 0 ? kFailed : loaded.error().status;
  if (auto* watch = ordanix::config::ConfigWatch()) watch->Stop();  // nothing here waits for a change
  const ordanix::config::ConfigPtr cfg = ordanix::config::Cfg();
  if (!cfg) return fail("no configuration loaded");

  auto keyPath = ordanix::config::KeyFilePath();
  if (!keyPath) return fail(keyPath.error().Text());
  // The daemon goes on with an empty salt when the key file does not read; nothing
  // made from that would be of use.
  auto keyFile = ordanix::config::LoadKey(*keyPath);
  if (!keyFile) return fail("the key file " + *keyPath + " does not read: " + keyFile.error().Text());

  auto password = ordanix::passwd::ReadPassword(STDIN_FILENO, STDERR_FILENO);
  if (!password) return fail(password.error().Text());
  auto text = ordanix::passwd::EncryptPassword(*cfg, *keyFile, *password);
  ordanix::config::Wipe(*password);
  ordanix::config::Wipe(*keyFile);
  if (!text) return fail(text.error().Text());

  const std::string line = *text + "\n";
  if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return fail("cannot write the result");
  return 0;
}
