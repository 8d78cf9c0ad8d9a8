// The dispatcher's failures as RPC errors, and the typed failures whose fixed texts reach
// callers. Each goes through the engine error's wire form (engine/error/wire_form.h).
//
// A handler's failure is a Message with the failure's display text and no prefix added; a
// refusal of the params' content is BadParams; a result that cannot be written is the Message
// "serialize response: " and the writer's text.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "engine/error/engine_error.h"
#include "engine/error/wire_form.h"
#include "engine/wire/rpc_types/read_error.h"
#include "engine/wire/rpc_types/write_result.h"
#include "registry/mutate.h"
#include "rpc/rpc_error.h"
#include "util/json_error.h"

namespace rovedizi::dispatch {

using engine::EngineError;
using engine::error_reply;
using engine::to_rpc_error;
rpc::RpcClientError to_rpc_error(const registry::MutationError& error);
rpc::RpcClientError to_rpc_error(const rpc_types::ParamsError& error);
rpc::RpcClientError to_rpc_error(const rpc_types::SerializeError& error);
// A result that cannot be written, as the engine error a handler's inner steps return.
engine::EngineError engine_error(const rpc_types::SerializeError& error);

// A result record as the JSON value a worker answers, or the engine error of a record that does
// not write.
template <class T>
std::expected<boost::json::value, engine::EngineError> json_of(const T& value) {
  auto text = rpc_types::write_result(value);
  if (!text) return std::unexpected(engine_error(text.error()));
  return rpc_types::result_value(*text);
}
// A params reader's failure.
rpc::RpcClientError bad_params(const util::JsonError& error);
// A chat-document call that names no chat this engine knows: "chat not found".
rpc::RpcClientError chat_not_found();

// Computer use's typed failures.
enum class ComputerUsePermission { Accessibility, ScreenRecording };
struct MissingPermission {
  ComputerUsePermission permission;
};
struct SecureField {};
// An accessibility failure computer use marks for itself; shows the wrapped text unchanged.
struct Foreground {
  std::string inner;
};
using TypedFailure = std::variant<MissingPermission, SecureField, Foreground>;

// "Accessibility permission is missing", "Screen Recording permission is missing", "the focused
// field is a password field", or the wrapped text.
std::string display(const TypedFailure& failure);

}  // namespace rovedizi::dispatch
