#include "engine/error/inner_errors.h"

namespace rovedizi::engine {

std::string inner_display(const AccessTokenError& error) {
  return sync::edge::to_string(error);
}
std::string inner_display(const DocError& error) {
  return error.message;
}
std::string inner_display(const JournalError& error) {
  return journal::to_string(error);
}
std::string inner_display(const StoreError& error) {
  return error.message;
}
std::string inner_display(const HarnessError& error) {
  return error.message;
}

std::string inner_debug(const AccessTokenError& error, DebugStyle style) {
  if (const auto* unavailable =
          std::get_if<AccessTokenError::TemporarilyUnavailable>(&error.value)) {
    return debug_tuple("TemporarilyUnavailable", debug_quoted(unavailable->detail), style);
  }
  return "SignedOut";
}
std::string inner_debug(const DocError& error, DebugStyle) {
  return debug_quoted(error.message);
}
std::string inner_debug(const JournalError& error, DebugStyle style) {
  if (const auto* io = std::get_if<JournalError::Io>(&error.value)) {
    return debug_tuple("Io", debug_io(io->error, style), style);
  }
  return debug_tuple("Json", debug_quoted(std::get<JournalError::Json>(error.value).message),
                     style);
}
std::string inner_debug(const StoreError& error, DebugStyle) {
  return debug_quoted(error.message);
}
std::string inner_debug(const HarnessError& error, DebugStyle) {
  return debug_quoted(error.message);
}

std::vector<std::string> inner_causes(const AccessTokenError&) {
  return {};
}
std::vector<std::string> inner_causes(const DocError&) {
  return {};
}
std::vector<std::string> inner_causes(const JournalError& error) {
  if (const auto* io = std::get_if<JournalError::Io>(&error.value)) {
    return {io->error.message()};
  }
  return {std::get<JournalError::Json>(error.value).message};
}
std::vector<std::string> inner_causes(const StoreError&) {
  return {};
}
std::vector<std::string> inner_causes(const HarnessError&) {
  return {};
}

}  // namespace rovedizi::engine
