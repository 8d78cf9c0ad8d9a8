#pragma once

// A device's agent programs as the tools see them (ListHarnesses joined with the logins of
// ListAgentAccounts), and the choice of one for a chat that names none. Same executor rule as
// EngineLink.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "mcp/engine/engine_link.h"
#include "mcp/engine/tool_error.h"
#include "proto/harness_kind.h"

namespace rovedizi::mcp::tools {

// {"targetDeviceId": target} when a target is given, else {}.
boost::json::object target_params(const std::optional<std::string>& target);
// The device named in error texts: the target, or "local".
std::string device_label(const std::optional<std::string>& target);
// A boolean member, or `fallback` when it is missing or not a boolean.
bool flag(const boost::json::object& row, std::string_view key, bool fallback);

// The harness rows of a device (this one without a target), in the engine's order: id, name,
// available, connected, signedIn, installed, steersMidTurn, reasoningLevels.
boost::asio::awaitable<std::expected<boost::json::array, engine::ToolError>> fetch_harness_catalog(
    engine::EngineLink& link, std::optional<std::string> target);

// The id of the named device, or none without a reference.
boost::asio::awaitable<std::expected<std::optional<std::string>, engine::ToolError>> named_device(
    engine::EngineLink& link, std::optional<std::string> device);

// The models of `harness` on a device: id, label, description, reasoningLevels.
boost::asio::awaitable<std::expected<boost::json::array, engine::ToolError>> fetch_model_catalog(
    engine::EngineLink& link, std::optional<std::string> target, proto::HarnessKind harness);

// The first row of `harness` in the catalogue, or none.
const boost::json::object* catalog_entry(const boost::json::array& catalog,
                                         proto::HarnessKind harness);

// The harness a chat without one runs: Claude Code when usable, else any other but the mock,
// preferring programs not known to be signed out.
std::expected<proto::HarnessKind, engine::ToolError> choose_harness(
    const boost::json::array& catalog);

}  // namespace rovedizi::mcp::tools
