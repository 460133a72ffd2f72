// Error values returned by every operation of ordanix (nothing unwinds across modules).
//
// An Error carries its full text, the way it is shown to users and logs, and
// optionally the error that caused it. Wrap() builds "context: cause" texts.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ordanix {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "context: cause text", keeping the cause reachable.
  static Error Wrap(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    text += cause.Text();
    return Error(std::move(text), std::move(cause));
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that return nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace ordanix
