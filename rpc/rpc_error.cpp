/*
 * Turns client errors into display text and back, so that an error's kind survives being carried
 * as a plain string. Both directions share the prefixes below: display() puts one before the
 * detail, and parse_error_text() recognises it, strips it and marks the result as answered.
 */
#include "rpc/rpc_error.h"

namespace rovedizi::rpc {
namespace {
// Each prefix includes its trailing space, and none begins another, so the order of the tests in
// read_back does not matter.
constexpr std::string_view kUnknownMethodPrefix = "unknown method: ";
constexpr std::string_view kBadParamsPrefix = "bad params: ";
constexpr std::string_view kCapabilityPrefix = "capability error: ";
constexpr std::string_view kTransportPrefix = "transport: ";
constexpr std::string_view kClosedText = "connection closed";

// The case whose display text `text` is, read back.
RpcClientError read_back(std::string_view text) {
  // Copies the rest into its own string: "bad params: no chatId" yields "no chatId".
  const auto after = [text](std::string_view prefix) {
    return std::string(text.substr(prefix.size()));
  };
  if (text.starts_with(kUnknownMethodPrefix))
    return RpcClientError::unknown_method(after(kUnknownMethodPrefix));
  if (text.starts_with(kBadParamsPrefix))
    return RpcClientError::bad_params(after(kBadParamsPrefix));
  if (text.starts_with(kCapabilityPrefix))
    return RpcClientError::capability(after(kCapabilityPrefix));
  if (text.starts_with(kTransportPrefix)) return RpcClientError::transport(after(kTransportPrefix));
  // Matched whole, as this case carries no detail; "connection closed early" becomes a plain
  // message.
  if (text == kClosedText) return RpcClientError::closed();
  return RpcClientError::message(std::string(text));
}

}  // namespace

std::string RpcClientError::display() const {
  switch (kind_) {
    case Kind::UnknownMethod:
      return std::string(kUnknownMethodPrefix) + text_;
    case Kind::BadParams:
      return std::string(kBadParamsPrefix) + text_;
    case Kind::Capability:
      return std::string(kCapabilityPrefix) + text_;
    case Kind::Message:
      return text_;
    case Kind::Transport:
      // A set error code supplies the wording in place of text_; reading it back recovers only
      // that wording, not the code.
      return std::string(kTransportPrefix) + (code_ ? code_.message() : text_);
    case Kind::Closed:
      return std::string(kClosedText);
  }
  return text_;
}

RpcClientError parse_error_text(std::string_view text) {
  RpcClientError error = read_back(text);
  error.answered_ = true;
  return error;
}

}  // namespace rovedizi::rpc
