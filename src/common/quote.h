// Go-style %q quoting: a text in double quotes, printable characters as they
// are, the usual escapes (\n, \t, \", \\ ...), other control and format
// characters as \x, \u or \U escapes, and every byte that starts no well-formed
// UTF-8 sequence as \xNN, so that the quoted form is always valid UTF-8 and
// shows what was really there.
//
//   Quote("a\tb\xff")  ->  "\"a\\tb\\xff\""
#pragma once

#include <string>
#include <string_view>

namespace ordanix::common {

std::string Quote(std::string_view text);
// The same appended to `out`.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace ordanix::common
