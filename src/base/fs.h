// Small file-system helpers: the executable's directory and two path helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ordanix::base {

// The directory of the running executable, symbolic links resolved, cleaned.
// Worked out once; a failure then is returned on every call.
Result<std::string> ExecutableFolder();

// False only when nothing exists at `path` (a symbolic link is not followed);
// any other failure to look counts as existing.
bool PathExist(const std::string& path);

// Shortens `path` by its last element `up` times (stopping at the root), then joins
// `parts` to it and cleans the result. up < 0: "up must be >= 0".
Result<std::string> ResolvePath(const std::string& path, int up, const std::vector<std::string>& parts);

// Lexical clean-up of a path: repeated separators, "." and ".." removed ("" -> ".").
std::string CleanPath(std::string_view path);

// Joins elements with "/" and cleans the result; empty elements are skipped.
std::string JoinPath(const std::vector<std::string>& elements);

}  // namespace ordanix::base
