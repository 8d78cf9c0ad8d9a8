#pragma once

// Why a call through the engine link failed: the engine could not be reached, or the call was
// sent and the RPC client ended it with one of its errors. Tools decide on the kind; the text is
// what the agent reads when a tool passes the failure on unchanged.

#include <cstdint>
#include <string>
#include <string_view>

namespace rovedizi::rpc {
class RpcClientError;
}  // namespace rovedizi::rpc

namespace rovedizi::mcp::engine {

class LinkError {
 public:
  enum class Kind : std::uint8_t {
    unreachable,     // no connection to the engine could be made
    unknown_method,  // the engine does not know the method
    bad_params,      // the engine's params reader refused the call
    capability,      // a capability refusal
    message,         // a handler's own message
    transport,       // the connection failed under the call
    closed,          // the connection closed before the answer came
  };

  // A connect failure, already worded for the agent.
  static LinkError unreachable(std::string text);
  // The error that ended a call of `method`.
  static LinkError of_call(std::string_view method, const rpc::RpcClientError& error);

  Kind kind() const { return kind_; }
  // The case's own text: the connect failure's wording, or the engine's error without its kind's
  // prefix (empty when the connection closed).
  const std::string& detail() const { return detail_; }
  // The connect failure's wording, or the RPC client's error text ("unknown method: x",
  // "bad params: x", "connection closed", a handler's message alone, ...).
  const std::string& cause() const { return cause_; }
  // The connect failure unchanged, or "<method>: " and the cause.
  const std::string& text() const { return text_; }

 private:
  LinkError(Kind kind, std::string detail, std::string cause, std::string_view method);

  Kind kind_;
  std::string detail_;
  std::string cause_;
  std::string text_;
};

}  // namespace rovedizi::mcp::engine
