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

// A value that did not convert to its field's type.
struct ConversionFailure {
  std::string key;       // "section.key"
  std::string want;      // "an integer", "a flag", "a text", "a list of texts"
  std::string value;     // the value as written ("******" for a secret key)
  std::string fallback;  // what the field holds instead, as it is printed
};

struct Decoded {
  Config record;
  std::vector<std::string> errors;  // one per key that could not be decoded (the field is left empty)
  std::vector<ConversionFailure> failures;  // the same, in parts
};

// The record of built-in defaults; the log directories are joined from exeDir.
Config Defaults(const std::string& exeDir);

// Keys are matched without regard to case; a text converts to an integer or flag
// when it can; a text for a list is split at commas; unknown keys are ignored.
Decoded Decode(const Settings& settings);

}  // namespace ordanix::config
