// Quoting of texts in messages: a text in double quotes, printable characters
// as they are, the usual escapes (\n, \t, \", \\ ...), other control and
// format characters as \x, \u or \U escapes, and every byte that starts no
// well-formed UTF-8 sequence as \xNN, so that the quoted form is always valid
// UTF-8 and shows what was really there.
//
//   Quote("a\tb\xff")  ->  "\"a\\tb\\xff\""
//
// Two callers print an older, narrower form that their messages keep; those
// are modes of the one function, not copies:
//   kAsciiControls: the usual escapes and \xNN for the other ASCII controls
//     and DEL only; every other byte, valid UTF-8 or not, as it is (the log
//     and archive watchers' lines on standard output);
//   kQuotesOnly: only '"' and '\' get a backslash; every other byte as it is
//     (the configuration loader's "not found" message).
#pragma once

#include <string>
#include <string_view>

namespace ordanix::base {

enum class QuoteMode { kUtf8, kAsciiControls, kQuotesOnly };

std::string Quote(std::string_view text, QuoteMode mode = QuoteMode::kUtf8);
// The same appended to `out`.
void AppendQuoted(std::string& out, std::string_view text, QuoteMode mode = QuoteMode::kUtf8);

}  // namespace ordanix::base
