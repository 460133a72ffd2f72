// The vokt.toml(5) man page, written from the key list: every key with its type,
// its built-in default, whether a reload applies it and what it does. The
// one-line meanings are the example configuration's own comments, so the page
// and the example never disagree.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ordanix::tools {

// The page's roff text; `problems` gets one line per key the page cannot describe
// (a key read by nothing without a reason why), and the caller fails the build.
std::string VoktManPage(const std::map<std::string, std::string>& comments, const std::string& installBin,
                        std::vector<std::string>& problems);

}  // namespace ordanix::tools
