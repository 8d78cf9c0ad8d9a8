#pragma once

// Why a call through the engine link failed: no connection to the engine could be made (the
// dial's own failure, or the engine refused every token tried), or the call was sent and the RPC
// client ended it with one of its errors, kept whole. Tools decide on the case and the RPC
// error's kind; `to_string` writes the text the agent reads when a tool passes the failure on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "rpc/rpc_error.h"
#include "rpc/ws_pump.h"

namespace rovedizi::mcp::engine {

struct EngineLinkError {
  enum class Case : std::uint8_t {
    DialFailed,     // the dial itself failed, in `dial`
    TokenRejected,  // no token was at hand and the engine asked for one
    TokensRefused,  // the engine refused every token tried; `token_file` is the engine's own
    CallFailed,     // the call of `method` ended with `call`
  };
  Case which;
  std::uint16_t port = 0;
  std::optional<rpc::ws::DialFailure> dial;
  std::filesystem::path token_file;
  std::string method;
  std::optional<rpc::RpcClientError> call;

  static EngineLinkError dial_failed(std::uint16_t port, rpc::ws::DialFailure failure);
  static EngineLinkError token_rejected(std::uint16_t port);
  static EngineLinkError tokens_refused(std::uint16_t port, std::filesystem::path token_file);
  // The error that ended a call of `method`, as the RPC client gave it.
  static EngineLinkError of_call(std::string method, const rpc::RpcClientError& error);

  // The RPC client's error of a sent call; none when the engine could not be reached.
  const rpc::RpcClientError* refusal() const { return call ? &*call : nullptr; }
  bool refused_as(rpc::RpcClientError::Kind kind) const { return call && call->kind() == kind; }
};

// How a tool passes a link failure on to the agent.
enum class LinkWording : std::uint8_t {
  AsSent,  // the link's own text
  Pane,    // the Design pane's tools: a refusal's reason alone, a lost connection in plain words
};

// AsSent: "no Rovedizi engine reachable at ws://127.0.0.1:<port> (transport: ...) — is Rovedizi
// running?" when no connection was made, "<method>: " and the RPC error's text otherwise
// ("unknown method: x", "bad params: x", "connection closed", a handler's message alone, ...).
// Pane: a params refusal's reason, "Couldn’t reach Rovedizi: " and a transport failure, "Lost
// the connection to Rovedizi; try again." for a closed connection, and the RPC error's text
// without the method for the rest; an engine out of reach as AsSent.
std::string to_string(const EngineLinkError& error, LinkWording wording = LinkWording::AsSent);

}  // namespace rovedizi::mcp::engine
