// The chat's checkout as the design methods resolve it, and the design path check run on the
// blocking pool: shared by the design file methods and the broker methods.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/engine_rpc.h"
#include "engine/error/engine_error.h"

namespace rovedizi::dispatch {

// The chat's checkout folder, or the workspace file service's refusal (a bad target as bad
// params, anything else as its text).
boost::asio::awaitable<std::expected<std::filesystem::path, engine::EngineError>> chat_checkout(
    Call& call, std::string chat_id);

// The checked checkout-relative form of a design path in the chat's checkout: a bad path as bad
// params, a missing file or an unavailable checkout as its text.
boost::asio::awaitable<std::expected<std::string, engine::EngineError>> check_design_path(
    Call& call, std::string chat_id, std::string path);

}  // namespace rovedizi::dispatch
