#pragma once

// A device's agent programs as the tools see them (ListHarnesses joined with the logins of
// ListAgentAccounts), and the choice of one for a chat that names none. Same executor rule as
// EngineLink.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "mcp/engine/engine_link.h"
#include "mcp/engine/tool_error.h"
#include "proto/harness_kind.h"
#include "proto/run_settings.h"
#include "util/json_error.h"

namespace rovedizi::mcp::tools {

// {"targetDeviceId": target} when a target is given, else {}.
boost::json::object target_params(const std::optional<std::string>& target);
// The device named in error texts: the target, or "local".
std::string device_label(const std::optional<std::string>& target);
// A boolean member, or `fallback` when it is missing or not a boolean.
bool flag(const boost::json::object& row, std::string_view key, bool fallback);

// One ListHarnesses entry, with the login state joined from the accounts list.
struct HarnessEntry {
  proto::HarnessKind id = proto::HarnessKind::Mock;
  std::string name;
  bool supports_steering = false;
  bool step_boundary = false;  // steeringMode "step-boundary" (else "turn-boundary")
  std::vector<proto::ReasoningEffort> reasoning_levels;
  bool installed = true;
  std::optional<bool> enabled;    // none: unknown, which counts as enabled
  std::optional<bool> signed_in;  // none: unknown
};

// Why a harness or accounts reply does not read: the JSON reader's refusal, or the harness
// kind reader's for a family this side does not know, each kept whole. `to_string` shows the
// reader's own text.
struct HarnessListError {
  HarnessListError(util::JsonError error) : cause(std::move(error)) {}  // NOLINT: as it stands
  HarnessListError(proto::HarnessKindError error)                       // NOLINT: as it stands
      : cause(std::move(error)) {}

  std::variant<util::JsonError, proto::HarnessKindError> cause;
};

std::string to_string(const HarnessListError& error);

// The replies as this side reads them: unknown members are ignored; a missing required member,
// a member of the wrong type or an unknown word fails the whole reply.
std::expected<std::vector<HarnessEntry>, HarnessListError> read_harness_list(
    const boost::json::value& reply);
// The harnesses with an active login in a ListAgentAccounts reply (accounts and warnings are
// read whole, so a reply of a shape this side does not know fails).
std::expected<std::vector<proto::HarnessKind>, HarnessListError> read_active_logins(
    const boost::json::value& reply);
// The ListModels rows: id, label, description, reasoningLevels (options are read, not shown).
std::expected<boost::json::array, util::JsonError> read_model_list(const boost::json::value& reply);
// An entry as list_harnesses shows it.
boost::json::object harness_row(const HarnessEntry& entry);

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

// A harness argument: its wire name between white space, else "unknown harness: " and the
// argument as given, quoted as the reasoning and sandbox readers quote theirs.
std::expected<proto::HarnessKind, engine::ToolError> parse_harness_argument(std::string_view text);

// The first row of `harness` in the catalogue, or none.
const boost::json::object* catalog_entry(const boost::json::array& catalog,
                                         proto::HarnessKind harness);

// How the tools choose a family for a new chat, as each family's record says it
// (`harness::traits_of`): one record per family (`chat_family`).
struct ChatFamily {
  // Taken first for a chat that names no family, and a Cloud chat's family when it names none.
  bool preferred = false;
  // Taken only when a chat names it (the mock).
  bool named_only = false;
  // Whether the Cloud runs it.
  bool cloud = false;
};
const ChatFamily& chat_family(proto::HarnessKind kind);

// The family a Cloud chat that names none runs: the preferred one the Cloud runs.
proto::HarnessKind cloud_default_harness();

// The harness a chat without one runs: a preferred family when usable, else any other that is
// not named-only, preferring programs not known to be signed out.
std::expected<proto::HarnessKind, engine::ToolError> choose_harness(
    const boost::json::array& catalog);

}  // namespace rovedizi::mcp::tools
