#pragma once

// `BoxedError`: the engine's general error value, for results that gather failures of several
// kinds (the core assembly, the boot, the process entry). It displays as its message, keeps the
// display texts of its causes and the stack at the point it was made, and when made from an
// `EngineError` it yields that error back.

#include <any>
#include <string>
#include <vector>

#include "engine/error/backtrace.h"
#include "engine/error/engine_error.h"

namespace rovedizi::engine {

class BoxedError {
 public:
  // A plain message with an optional chain of causes, the direct cause first.
  explicit BoxedError(std::string message, std::vector<std::string> causes = {});
  // Keeps `error` itself; the display is its display, the causes its cause chain.
  BoxedError(EngineError error);  // NOLINT: converts implicitly, like any error made from it.

  const std::string& display() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The display followed, for each cause in order, by ": " and that cause's display.
  std::string display_alternate() const;
  // Where the error was made.
  const Backtrace& backtrace() const { return backtrace_; }

  // The error this one was made from, when it has type `E`; null otherwise.
  template <class E>
  const E* get_if() const {
    return std::any_cast<E>(&payload_);
  }

  // A new error whose message is `message` and whose causes are this error and its causes.
  BoxedError context(std::string message) const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::any payload_;
  Backtrace backtrace_;
};

}  // namespace rovedizi::engine
