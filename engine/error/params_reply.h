// Reading a call's params record in a handler: the record, or BadParams with the reader's text
// (as the error, or as the reply that refuses the call).
#pragma once

#include <expected>
#include <utility>

#include <boost/json/fwd.hpp>

#include "engine/error/engine_error.h"
#include "engine/error/wire_form.h"
#include "engine/wire/rpc_types/read_params.h"
#include "rpc/service.h"

namespace rovedizi::engine {

template <class T>
std::expected<T, EngineError> read_params_or_error(const boost::json::value& params) {
  auto read = rpc_types::read_params<T>(params);
  if (!read) return std::unexpected(EngineError::bad_params(std::move(read.error().message)));
  return std::move(*read);
}

template <class T>
std::expected<T, rpc::RpcReply> read_params_or_refuse(const boost::json::value& params) {
  auto read = read_params_or_error<T>(params);
  if (!read) return std::unexpected(error_reply(read.error()));
  return std::move(*read);
}

}  // namespace rovedizi::engine
