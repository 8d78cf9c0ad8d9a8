#include "engine/error/wire_form.h"

namespace rovedizi::engine {

rpc::RpcClientError to_rpc_error(const EngineError& error) {
  const auto* call = std::get_if<EngineError::Call>(&error.value);
  if (!call) return rpc::RpcClientError::message(to_string(error));
  using Kind = EngineError::Call::Kind;
  switch (call->kind) {
    case Kind::BadParams:
      return rpc::RpcClientError::bad_params(call->text);
    case Kind::Capability:
      return rpc::RpcClientError::capability(call->text);
    case Kind::UnknownMethod:
      return rpc::RpcClientError::unknown_method(call->text);
    case Kind::Transport:
      return rpc::RpcClientError::transport(call->text);
    case Kind::Closed:
      return rpc::RpcClientError::closed();
    case Kind::Refused:
    case Kind::NotFound:
    case Kind::Busy:
    case Kind::Unavailable:
      break;
  }
  return rpc::RpcClientError::message(call->text);
}

rpc::RpcReply error_reply(const EngineError& error) {
  return rpc::RpcReply::error(to_rpc_error(error));
}

}  // namespace rovedizi::engine
