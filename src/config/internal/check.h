// Internal to the config module: what in the loaded settings is not used as the
// operator wrote it. Nothing here changes a value: every fallback stays the one
// decoding already took; these are only the texts that say so, key by key.
#pragma once

#include <string>
#include <vector>

#include "config/decode.h"

namespace ordanix::config {

struct KeyProblem {
  std::string key;      // "section.key" as written in the file ("section" for a whole section)
  std::string problem;  // why, and what is used instead
};

enum class LoadPhase { kStart, kReload };

// Unknown sections and keys (in file order), values that did not convert and what
// stands in for them, values outside their meaningful range (kKeyRanges), and an
// empty db.host. On a reload a value that does not convert refuses the whole
// reload, so its text says that instead of a fallback.
std::vector<KeyProblem> CheckSettings(const Settings& settings, const Decoded& decoded, LoadPhase phase);

}  // namespace ordanix::config
