// One reader for the small files the daemon is configured by (the configuration
// file, .env, the key file).
//
// The path may name anything: a FIFO would block an ordinary open, and a directory
// reads as an empty stream through iostreams. So the file is opened non-blocking,
// must be a regular file, is read with EINTR retried, and is bounded in size.
//
//   auto text = base::ReadRegularFile(path, {.maxBytes = 1 << 20});
//   if (!text) return Fail(text.error());   // "open PATH: ...", "read PATH: ..."
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace ordanix::base {

struct ReadFileOptions {
  // Larger files are a read error; 64 MiB is far above any real configuration.
  size_t maxBytes = size_t{64} << 20;
  // Lower-case the first letter of the reason ("no such file or directory"), as
  // the configuration messages have it; the key file keeps strerror's form.
  bool lowerCaseReason = false;
};

// The whole content of the regular file at `path`. Errors read "open PATH: reason"
// or "read PATH: reason"; a directory is "read PATH: Is a directory", any other
// file that is not regular "read PATH: not a regular file". Kind kNotFound when the
// file does not exist, kInvalidInput for a wrong kind of file or one too large.
Result<std::string> ReadRegularFile(const std::string& path, const ReadFileOptions& options = {});

}  // namespace ordanix::base
