/*
 * Turns messages and engine errors into one value whose causes are flattened to text when it is
 * made.
 */
#include "engine/error/boxed_error.h"

namespace rovedizi::engine {

BoxedError::BoxedError(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)), backtrace_(capture_backtrace()) {}

// Members initialize in declaration order, so both texts are read from `error` before it is moved
// into `payload_`.
BoxedError::BoxedError(EngineError error)
    : message_(to_string(error)),
      causes_(cause_chain(error)),
      payload_(std::move(error)),
      backtrace_(capture_backtrace()) {}

std::string BoxedError::display_alternate() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

// Context "c" on message "a" with cause "b" displays as "c: a: b". The payload is not carried
// over, so get_if on the result returns null.
BoxedError BoxedError::context(std::string message) const {
  std::vector<std::string> causes{message_};
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  BoxedError wrapped(std::move(message), std::move(causes));
  return wrapped;
}

}  // namespace rovedizi::engine
