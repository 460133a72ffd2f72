// The one way the daemon writes to standard output: whole texts, one write(2)
// loop each under a process-wide lock, so lines of concurrent writers never mix;
// what stdio holds is flushed first so the order stays; a reader that went away
// does not end the process with SIGPIPE.
//
//   base::PrintLine("Config file changed: " + path);     // adds the line feed
//   base::Printf("logFile maxSize:{}\n", size);         // text as formatted
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ordanix::base {

// Writes `text` as it is.
void WriteStdout(std::string_view text);

// Writes `line` and a line feed in one write.
void PrintLine(std::string_view line);

template <class... A>
void Printf(fmt::format_string<A...> format, A&&... args) {
  WriteStdout(fmt::format(format, std::forward<A>(args)...));
}

}  // namespace ordanix::base
