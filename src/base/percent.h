// Percent-encoding of one URL path segment: the unreserved characters (ASCII
// letters and digits, '-', '.', '_', '~') as they are, every other byte as
// "%XX" with upper-case hex digits. A '/' is encoded too, so the result is
// always one segment; refusing "." and ".." is the caller's concern.
//
//   base::PercentEncode("a b/c")  ->  "a%20b%2Fc"
#pragma once

#include <string>
#include <string_view>

namespace ordanix::base {

std::string PercentEncode(std::string_view text);

}  // namespace ordanix::base
