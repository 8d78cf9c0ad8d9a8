#include "engine/dispatch/errors.h"

namespace rovedizi::dispatch {

rpc::RpcClientError to_rpc_error(const engine::EngineError& error) {
  return rpc::RpcClientError::message(engine::to_string(error));
}

rpc::RpcClientError to_rpc_error(const registry::MutationError& error) {
  if (error.kind == registry::MutationError::Kind::BadParams) {
    return rpc::RpcClientError::bad_params(error.text);
  }
  return rpc::RpcClientError::message(error.text);
}

rpc::RpcClientError to_rpc_error(const rpc_types::ParamsError& error) {
  return rpc::RpcClientError::bad_params(error.message);
}

rpc::RpcClientError to_rpc_error(const rpc_types::SerializeError& error) {
  return rpc::RpcClientError::message(rpc_types::serialize_error_text(error));
}

rpc::RpcClientError bad_params(const util::JsonError& error) {
  return rpc::RpcClientError::bad_params(error.message);
}

rpc::RpcClientError chat_not_found() {
  return rpc::RpcClientError::message("chat not found");
}

std::string display(const TypedFailure& failure) {
  struct Visitor {
    std::string operator()(const MissingPermission& m) const {
      return std::string(m.permission == ComputerUsePermission::Accessibility
                             ? "Accessibility"
                             : "Screen Recording") +
             " permission is missing";
    }
    std::string operator()(const SecureField&) const {
      return "the focused field is a password field";
    }
    std::string operator()(const Foreground& f) const { return f.inner; }
  };
  return std::visit(Visitor{}, failure);
}

}  // namespace rovedizi::dispatch
