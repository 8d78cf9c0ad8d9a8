/*
 * Builds the link's errors and turns them into the sentences an agent reads. Each factory sets the
 * case and the fields that case needs. A failed call is worded from the RPC error it keeps, and
 * every other case goes through dial_text() into one sentence about the unreachable engine.
 */
#include "mcp/engine/link_error.h"

namespace rovedizi::mcp::engine {

namespace {

using rpc::RpcClientError;

std::string url_of(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port);
}

// The dial's failure, as the link words it inside the unreachable sentence.
std::string dial_text(const EngineLinkError& error) {
  switch (error.which) {
    case EngineLinkError::Case::DialFailed:
      // An error of this case put together without its dial gives an empty reason instead of
      // reading an empty optional.
      return error.dial ? to_string(*error.dial) : std::string();
    case EngineLinkError::Case::TokenRejected:
      return url_of(error.port) + " rejected the IPC token (401 Unauthorized)";
    case EngineLinkError::Case::TokensRefused:
      return "the engine on 127.0.0.1:" + std::to_string(error.port) +
             " rejected this client's IPC token (401) — it must match " +
             error.token_file.string() + " of the running engine";
    case EngineLinkError::Case::CallFailed:
      break;
  }
  return {};
}

}  // namespace

EngineLinkError EngineLinkError::dial_failed(std::uint16_t port, rpc::ws::DialFailure failure) {
  // These initialisers go by position: case, port, dial, token file, method, call. A field added
  // in the middle of the struct has to be added in all four factories.
  return {Case::DialFailed, port, std::move(failure), {}, {}, {}};
}

EngineLinkError EngineLinkError::token_rejected(std::uint16_t port) {
  return {Case::TokenRejected, port, {}, {}, {}, {}};
}

EngineLinkError EngineLinkError::tokens_refused(std::uint16_t port,
                                                std::filesystem::path token_file) {
  return {Case::TokensRefused, port, {}, std::move(token_file), {}, {}};
}

EngineLinkError EngineLinkError::of_call(std::string method, const rpc::RpcClientError& error) {
  // The port stays 0 because the text of a failed call does not mention it.
  return {Case::CallFailed, 0, {}, {}, std::move(method), error};
}

std::string to_string(const EngineLinkError& error, LinkWording wording) {
  if (error.which == EngineLinkError::Case::CallFailed && error.call) {
    const RpcClientError& call = *error.call;
    if (wording == LinkWording::AsSent) return error.method + ": " + call.display();
    // For bad params with the text "missing field `a`", Pane gives just that text, while AsSent
    // gives "M: bad params: missing field `a`" for a method M.
    switch (call.kind()) {
      case RpcClientError::Kind::BadParams:
        return call.text();
      case RpcClientError::Kind::Transport:
        return "Couldn’t reach Rovedizi: " + call.text();
      case RpcClientError::Kind::Closed:
        return "Lost the connection to Rovedizi; try again.";
      case RpcClientError::Kind::UnknownMethod:
      case RpcClientError::Kind::Capability:
      case RpcClientError::Kind::Message:
        break;
    }
    return call.display();
  }
  // The reason is wrapped in a transport error only to get its "transport: " prefix, so it reads
  // like the client's own errors. These errors still have no `call`, and refusal() stays null.
  return "no Rovedizi engine reachable at " + url_of(error.port) + " (" +
         RpcClientError::transport(dial_text(error)).display() + ") — is Rovedizi running?";
}

}  // namespace rovedizi::mcp::engine
