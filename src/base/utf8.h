// UTF-8 checks shared by the text codecs: well-formed sequences only (no overlong
// forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ordanix::base {

bool IsValidUtf8(std::string_view s);
// `s` with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Length of the well-formed sequence at the start of `s`, 0 when there is none.
size_t Utf8SequenceLength(std::string_view s);

}  // namespace ordanix::base
