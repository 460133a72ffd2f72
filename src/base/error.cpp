// errno texts for Error values.
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace ordanix {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  return std::string(strerror_r(err, buf, sizeof buf));
}

Error ErrnoError(std::string_view op, int err) {
  ErrorKind kind = ErrorKind::kInternal;
  switch (err) {
    case ETIMEDOUT: kind = ErrorKind::kTimeout; break;
    case ENOENT: kind = ErrorKind::kNotFound; break;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPIPE: kind = ErrorKind::kUnavailable; break;
    default: break;
  }
  std::string text(op);
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text), kind);
}

}  // namespace ordanix
