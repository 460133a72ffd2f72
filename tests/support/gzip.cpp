/*
 * Unpacks one gzip stream in memory, 64 KiB at a time.
 */
#include "support/gzip.h"

#include <zlib.h>

#include <vector>

namespace ordanix::testing {

std::optional<std::string> Gunzip(std::string_view in, std::size_t *trailing) {
  z_stream z{};
  // 15 selects the largest window, and adding 16 makes zlib require a gzip header.
  if (inflateInit2(&z, 15 + 16) != Z_OK)
    return std::nullopt;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::vector<char> buf(1 << 16);
  int rc = Z_OK;
  // A cut-off stream ends the loop too: without further input inflate returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef *>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - z.avail_out);
  }
  if (trailing)
    *trailing = z.avail_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END)
    return std::nullopt;
  return out;
}

} // namespace ordanix::testing
