/*
 * Turns typed failures into RPC errors by building an EngineError first, so that the engine
 * error's wire form settles the kind and the final text. The overloads for mutation, params and
 * serialize errors all end in the to_rpc_error that takes an EngineError. The typed failures of
 * display yield only their text here, and no error is built from them.
 */
#include "engine/dispatch/errors.h"

namespace rovedizi::dispatch {

using engine::EngineError;

rpc::RpcClientError to_rpc_error(const registry::MutationError& error) {
  // The kind is chosen while the refusal is still typed. RemovesThisDevice is marked BadParams and
  // gains the "bad params: " prefix, while TurnRunning passes nullopt and goes out as a plain
  // Message.
  const bool bad_params = registry::refuses_params(error);
  return to_rpc_error(EngineError::from(
      error, bad_params ? std::optional(EngineError::Call::Kind::BadParams) : std::nullopt));
}

rpc::RpcClientError to_rpc_error(const rpc_types::ParamsError& error) {
  return to_rpc_error(EngineError::bad_params(error.message));
}

rpc::RpcClientError to_rpc_error(const rpc_types::SerializeError& error) {
  return to_rpc_error(engine_error(error));
}

EngineError engine_error(const rpc_types::SerializeError& error) {
  return EngineError::from(error);
}

rpc::RpcClientError bad_params(const util::JsonError& error) {
  return to_rpc_error(EngineError::bad_params(error.message));
}

rpc::RpcClientError chat_not_found() {
  return to_rpc_error(EngineError::not_found("chat not found"));
}

std::string display(const TypedFailure& failure) {
  // std::visit needs an overload for each alternative, so a type added to TypedFailure does not
  // compile until it has a text here.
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
