// Error values returned by every operation of ordanix (nothing unwinds across modules).
//
// An Error carries its full text, the way it is shown to users and logs, a small
// kind that callers may branch on (retry, HTTP code), and optionally the error that
// caused it. Wrap() builds "context: cause" texts and keeps the cause's kind.
//
// Result<T> and Status are must-use: dropping one draws a warning. Discard on
// purpose with `(void)` and a comment that says why.
//
//   Result<int> ParsePort(std::string_view s);
//   if (auto port = ParsePort(text); !port) return Fail(port.error());
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ordanix {

enum class ErrorKind {
  kInternal,      // a fault of ours or of a library; the default
  kInvalidInput,  // the caller's input or a file's content is wrong
  kUnavailable,   // a peer or resource cannot be reached now; worth retrying later
  kTimeout,       // a bound passed
  kNotFound,      // what was asked for does not exist
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kInternal) : text_(std::move(text)), kind_(kind) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), kind_(cause.kind_), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "context: cause text", keeping the cause reachable.
  static Error Wrap(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    text += cause.Text();
    return Error(std::move(text), std::move(cause));
  }

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kInternal;
  std::shared_ptr<const Error> cause_;
};

// std::expected with [[nodiscard]] on the type: an alias cannot carry it, and g++ 12
// does not warn on a dropped std::expected.
template <class T, class E = Error>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  Expected() = default;
  Expected(const Base& b) : Base(b) {}
  Expected(Base&& b) : Base(std::move(b)) {}
};

template <class T>
using Result = Expected<T, Error>;

// For operations that return nothing but may fail.
using Status = Expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kInternal) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The text of an errno value (strerror_r, thread-safe).
std::string ErrnoText(int err);

// "<op>: <strerror(err)>", kind kTimeout for ETIMEDOUT, kNotFound for ENOENT,
// kUnavailable for connection errors, else kInternal.
Error ErrnoError(std::string_view op, int err);

}  // namespace ordanix
