/*
 * Maps an engine error to the client error that an RPC reply carries, in three tries: a Call by
 * its own kind, a Kept value by the kind attached to it, then the display text as a plain message.
 */
#include "engine/error/wire_form.h"

namespace rovedizi::engine {

namespace {

rpc::RpcClientError of_kind(EngineError::Call::Kind kind, std::string text) {
  using Kind = EngineError::Call::Kind;
  switch (kind) {
    case Kind::BadParams:
      return rpc::RpcClientError::bad_params(std::move(text));
    case Kind::Capability:
      return rpc::RpcClientError::capability(std::move(text));
    case Kind::UnknownMethod:
      return rpc::RpcClientError::unknown_method(std::move(text));
    case Kind::Transport:
      return rpc::RpcClientError::transport(std::move(text));
    case Kind::Closed:
      return rpc::RpcClientError::closed();
    // These kinds have no RPC case and leave the switch for the message below; without a default
    // label, a compiler's switch warning can point out a kind added later.
    case Kind::Refused:
    case Kind::NotFound:
    case Kind::Busy:
    case Kind::Unavailable:
      break;
  }
  return rpc::RpcClientError::message(std::move(text));
}

}  // namespace

rpc::RpcClientError to_rpc_error(const EngineError& error) {
  if (const auto* call = std::get_if<EngineError::Call>(&error.value))
    return of_kind(call->kind, call->text);
  // A Kept error with no kind fails this test and ends as a message.
  if (const auto* kept = std::get_if<EngineError::Kept>(&error.value); kept && kept->kind)
    return of_kind(*kept->kind, kept->error.display());
  return rpc::RpcClientError::message(to_string(error));
}

rpc::RpcReply error_reply(const EngineError& error) {
  return rpc::RpcReply::error(to_rpc_error(error));
}

}  // namespace rovedizi::engine
