// Loading of the configuration at process start, and the watch that reloads it.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "config/flags.h"

namespace ordanix::config {

// Parses the flags (-c/--conf-file, -v/--version), reads vokt.toml, starts the watch
// and applies the .env overrides. Decoding and decryption happen at the first Cfg()
// call. When the process must end instead (--version: the build line and status 0;
// a file that cannot be read: the fixed messages and status 1; a bad flag: 2), it
// returns what to print and the status, and the caller ends the process.
Expected<void, ExitRequest> LoadAtStart(int argc, char** argv);

// The path of the configuration file in use ("" before LoadAtStart).
std::string ConfigFilePath();

// Re-applies .env, decodes and decrypts a new record and publishes it. A key file
// that cannot be read, or a record that does not decode, keeps the current record;
// the failure goes to the reload-warning hook as well (config/reload_hook.h).
// True when the new record was published.
bool reloadCfg();

// Applies the .env file (EXE/../etc/.env): its path is printed, then the five
// overrides (and S_MASK) are set; a file that does not read overrides nothing.
void replaceConfWithEnv();

}  // namespace ordanix::config
