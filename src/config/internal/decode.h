// Internal to the config module: decoding of the loaded settings (defaults, the TOML file, the .env overrides)
// into a Config record.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "config/config.h"

namespace ordanix::config {

struct Settings {
  std::shared_ptr<const toml::table> file;        // the parsed file; null when none was read
  std::map<std::string, std::string> overrides;   // "section.key" -> text, from .env
  std::string exeDir;                             // for the log directories' defaults
};

struct Decoded {
  Config record;
  std::vector<std::string> errors;  // one per key that could not be decoded (the field is left empty)
};

// The record of built-in defaults; the log directories are joined from exeDir.
Config Defaults(const std::string& exeDir);

// Keys are matched without regard to case; a text converts to an integer or flag
// when it can; a text for a list is split at commas; unknown keys are ignored.
Decoded Decode(const Settings& settings);

}  // namespace ordanix::config
