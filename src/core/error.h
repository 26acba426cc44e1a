#pragma once
// Errors are values: every operation that can fail returns Result<T>.
// An Error carries its full text; a layer that adds context wraps the cause
// so that the text reads "context: cause" (Error::wrap), and the cause stays
// reachable for callers that branch on it (is()).
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tandemly {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An operating-system failure; the text is usually "op path: reason".
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

  // "context: cause", keeping cause reachable.
  static Error wrap(std::string_view context, Error cause);
  // "op: <system message of code>" with code kept, e.g. "open /x: No such file or directory".
  static Error system(std::string_view op, std::error_code code);
  static Error fromErrno(std::string_view op);  // Error::system with the current errno

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  // The first system error code along the chain, or an empty code.
  std::error_code code() const;
  bool is(std::errc condition) const { return code() == condition; }

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> failWrap(std::string_view context, Error cause) {
  return std::unexpected(Error::wrap(context, std::move(cause)));
}

}  // namespace tandemly
