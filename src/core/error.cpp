/*
 * Builds Error values whose message is the context prefixed to the cause's text, keeping the cause
 * or a system error code. code() walks the cause chain and returns the first non-zero code.
 */
#include "core/error.h"

#include <cerrno>

namespace tandemly {

Error Error::wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + ": " + cause.text_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::system(std::string_view op, std::error_code code) {
  return Error(std::string(op) + ": " + code.message(), code);
}

Error Error::fromErrno(std::string_view op) { return system(op, std::error_code(errno, std::generic_category())); }

std::error_code Error::code() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->code_) return e->code_;
  return {};
}

}  // namespace tandemly
