// Reader of the .env file: NAME=value lines holding passwords and key material.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ordanix::config {

// Names are stored upper-cased (they match without regard to case).
using EnvValues = std::map<std::string, std::string>;

// Parses .env text: blank lines and lines starting with '#' ignored, an optional
// "export " prefix, blanks around the name and an unquoted value trimmed,
// single-quoted values literal, double-quoted values with \\, \" and \n escapes,
// a later duplicate wins. A non-blank line without '=' is an error.
Result<EnvValues> ParseEnv(std::string_view text);

// Reads and parses the file; on failure prints the error on a line of standard
// output and returns it.
Result<EnvValues> LoadEnvFile(const std::string& path);

}  // namespace ordanix::config
