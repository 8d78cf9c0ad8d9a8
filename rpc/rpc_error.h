// The one error of an RPC call, on both ends of a connection. Only its display text crosses
// a connection; the calling side rebuilds it from that text with parse_error_text.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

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
  // The connection could not be opened: the socket's or the handshake's own error, kept.
  static RpcClientError transport(boost::system::error_code code) {
    RpcClientError error(Kind::Transport, {});
    error.code_ = code;
    return error;
  }
  static RpcClientError closed() { return {Kind::Closed, {}}; }

  Kind kind() const { return kind_; }
  // The text the case carries (empty for Closed and for a Transport that keeps a code).
  const std::string& text() const { return text_; }
  // The socket's error a Transport keeps; empty otherwise.
  const boost::system::error_code& code() const { return code_; }
  // "unknown method: x", "bad params: x", "capability error: x", the message alone,
  // "transport: x" (x the kept code's description when there is one) or "connection closed".
  std::string display() const;

  // The peer answered the call with this error, in an error frame. A Transport or Closed the
  // peer answered is the failure of a link beyond the peer (one it passed the call on to) and
  // says nothing of this connection.
  bool answered() const { return answered_; }
  // This side's own connection failed the call: a Transport or Closed not answered by the peer.
  bool connection_failed() const {
    return !answered_ && (kind_ == Kind::Transport || kind_ == Kind::Closed);
  }

  friend bool operator==(const RpcClientError&, const RpcClientError&) = default;

 private:
  friend RpcClientError parse_error_text(std::string_view text);

  RpcClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  boost::system::error_code code_ = {};
  bool answered_ = false;
};

// Rebuilds the error the peer answered with from the err text of its reply frame: the text
// display() wrote gives its case back, every other text is a Message holding the whole text, so
// the display text always equals the text read. The result is answered().
RpcClientError parse_error_text(std::string_view text);

}  // namespace rovedizi::rpc
