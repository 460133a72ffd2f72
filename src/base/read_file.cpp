// Bounded, non-blocking whole-file reads of regular files.
#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace ordanix::base {
namespace {

std::string reasonText(int err, bool lower) {
  std::string r = ErrnoText(err);
  if (lower && !r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

Error failure(const char* op, const std::string& path, std::string reason, ErrorKind kind) {
  return Error(std::string(op) + " " + path + ": " + reason, kind);
}

ErrorKind kindOf(int err) { return err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kInternal; }


}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, const ReadFileOptions& options) {
  int raw;
  do {
    // O_NONBLOCK: opening a FIFO without a writer must not wait.
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    return Fail(failure("open", path, reasonText(err, options.lowerCaseReason), kindOf(err)));
  }
  const UniqueFd fd(raw);

  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) {
    const int err = errno;
    return Fail(failure("read", path, reasonText(err, options.lowerCaseReason), kindOf(err)));
  }
  if (S_ISDIR(st.st_mode))
    return Fail(failure("read", path, reasonText(EISDIR, options.lowerCaseReason), ErrorKind::kInvalidInput));
  if (!S_ISREG(st.st_mode)) return Fail(failure("read", path, "not a regular file", ErrorKind::kInvalidInput));
  auto tooLarge = [&] {
    return Fail(failure("read", path, "larger than " + std::to_string(options.maxBytes) + " bytes",
                        ErrorKind::kInvalidInput));
  };
  if (static_cast<uint64_t>(st.st_size) > options.maxBytes) return tooLarge();

  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  // Key bytes pass through here: leave none behind in the buffer or a dropped string.
  struct Scrub {
    char* buf;
    size_t size;
    std::string& bytes;  // moved out on success; what is left is cleared
    ~Scrub() {
      explicit_bzero(buf, size);
      explicit_bzero(bytes.data(), bytes.capacity());
    }
  } scrub{buf, sizeof buf, bytes};
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n > 0) {
      // The file may grow while it is read: the bound holds for what is read.
      if (bytes.size() + static_cast<size_t>(n) > options.maxBytes) return tooLarge();
      bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    return Fail(failure("read", path, reasonText(err, options.lowerCaseReason), kindOf(err)));
  }
  return bytes;
}

}  // namespace ordanix::base
