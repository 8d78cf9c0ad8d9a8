#include "engine/checkouts/terminals/terminal_error.h"

namespace rovedizi::terminals {

std::string to_string(const TerminalError& error) {
  using Kind = TerminalError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
      return "Terminal not found";
    case Kind::NoWorkingDirectory:
      return "Session working directory is unavailable";
    case Kind::PtyNotOpened:
      return "could not open a pty: " + error.error.message();
    case Kind::ShellNotStarted:
      return "could not spawn " + error.program + ": " + error.error.message();
    case Kind::TooMany:
      return "Too many open terminals (maximum 32)";
    case Kind::ReaderNotStarted:
      return "pty reader thread: " + error.error.message();
    case Kind::InputTooLarge:
      return "Terminal input is too large";
    case Kind::Exited:
      return "Terminal has exited";
    case Kind::WriteFailed:
      return "Terminal write failed: " + error.error.message();
    case Kind::ResizeFailed:
      return "Terminal resize failed: " + error.error.message();
  }
  return "Terminal call failed";
}

namespace {

class TemporaryNames final : public std::error_category {
 public:
  const char* name() const noexcept override { return "temporary names"; }
  std::string message(int) const override { return "too many temporary files exist"; }
};

}  // namespace

std::error_code temporary_names_exhausted() {
  static const TemporaryNames category;
  return {1, category};
}

}  // namespace rovedizi::terminals
