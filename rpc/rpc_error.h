// The one error of an RPC call, on both ends of a connection. Only its display text crosses
// a connection; the calling side rebuilds it from that text with parse_error_text.
#pragma once

#include <string>
#include <string_view>

namespace rovedizi::rpc {

class RpcClientError {
 public:
  enum class Kind { UnknownMethod, BadParams, Capability, Message, Transport, Closed };

  static RpcClientError unknown_method(std::string method) {
    return {Kind::UnknownMethod, std::move(method)};
  }
  static RpcClientError bad_params(std::string message) {
    return {Kind::BadParams, std::move(message)};
  }
  static RpcClientError capability(std::string message) {
    return {Kind::Capability, std::move(message)};
  }
  static RpcClientError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static RpcClientError transport(std::string message) {
    return {Kind::Transport, std::move(message)};
  }
  static RpcClientError closed() { return {Kind::Closed, {}}; }

  Kind kind() const { return kind_; }
  // The text the case carries (empty for Closed).
  const std::string& text() const { return text_; }
  // "unknown method: x", "bad params: x", "capability error: x", the message alone,
  // "transport: x" or "connection closed".
  std::string display() const;

  friend bool operator==(const RpcClientError&, const RpcClientError&) = default;

 private:
  RpcClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// Rebuilds an error from the err text of a reply frame. Only the "unknown method: " and
// "capability error: " prefixes are recognised; every other text becomes a Message holding
// the whole text, so the display text always equals the text read.
RpcClientError parse_error_text(std::string_view text);

}  // namespace rovedizi::rpc
