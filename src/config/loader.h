// Loading of the configuration at process start, and the watch that reloads it.
#pragma once

#include <string>

#include "common/error.h"
#include "config/config.h"

namespace ordanix::config {

// Parses the flags (-c/--conf-file, -v/--version), prints the build line and exits 0
// for --version, reads vokt.toml (exits 1 with the fixed messages when it cannot),
// starts the watch and applies the .env overrides. Decoding and decryption happen
// at the first Cfg() call.
void LoadAtStart(int argc, char** argv);

// The path of the configuration file in use ("" before LoadAtStart).
std::string ConfigFilePath();

// Re-applies .env, decodes and decrypts a new record and publishes it.
void reloadCfg();

// Applies the .env file (EXE/../etc/.env): its path is printed, then the five
// overrides (and S_MASK) are set; a file that does not read overrides nothing.
void replaceConfWithEnv();

}  // namespace ordanix::config
