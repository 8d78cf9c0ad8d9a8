#include "mcp/tools/harness_catalog.h"

#include "mcp/engine/lookups.h"

namespace rovedizi::mcp::tools {
namespace asio = boost::asio;
namespace json = boost::json;
using engine::text_of;
using engine::ToolError;

json::object target_params(const std::optional<std::string>& target) {
  json::object params;
  if (target) params["targetDeviceId"] = *target;
  return params;
}

std::string device_label(const std::optional<std::string>& target) {
  return target ? *target : "local";
}

bool flag(const json::object& row, std::string_view key, bool fallback) {
  const auto* found = row.if_contains(key);
  return found && found->is_bool() ? found->as_bool() : fallback;
}

// The harness rows of a device: ListHarnesses joined with the active logins of
// ListAgentAccounts (an unreadable accounts list leaves every login unknown).
asio::awaitable<std::expected<json::array, ToolError>> fetch_harness_catalog(
    engine::EngineLink& link, std::optional<std::string> target) {
  const auto label = device_label(target);
  std::string harnesses_method = "ListHarnesses";
  json::value harnesses_params = target_params(target);
  auto reply = co_await link.call(harnesses_method, harnesses_params);
  if (!reply)
    co_return std::unexpected(ToolError("harness catalog on device " + label, reply.error()));
  const std::string unexpected = "ListHarnesses: unexpected catalog on device " + label;
  if (!reply->is_array()) co_return std::unexpected(ToolError(unexpected, "expected an array"));
  std::optional<json::array> accounts;
  std::string accounts_method = "ListAgentAccounts";
  json::value accounts_params = target_params(target);
  auto listed = co_await link.call(accounts_method, accounts_params);
  if (listed && listed->is_object()) {
    if (const auto* found = listed->as_object().if_contains("accounts"); found && found->is_array())
      accounts = found->as_array();
  }
  json::array rows;
  for (const auto& element : reply->as_array()) {
    if (!element.is_object())
      co_return std::unexpected(ToolError(unexpected, "expected an object"));
    const auto& info = element.as_object();
    const auto id = text_of(info, "id");
    const auto name = text_of(info, "name");
    if (!id || !name || !proto::HarnessKind::from_wire_name(*id))
      co_return std::unexpected(ToolError(unexpected, "missing or unknown `id` or `name`"));
    const bool installed = flag(info, "installed", true);
    const bool enabled = flag(info, "enabled", true);
    json::value signed_in;
    if (accounts) {
      bool active = false;
      for (const auto& account : *accounts) {
        if (account.is_object() && text_of(account.as_object(), "harness") == id &&
            flag(account.as_object(), "active", false))
          active = true;
      }
      signed_in = active;
    }
    const bool available = installed && enabled;
    json::object row;
    row["id"] = *id;
    row["name"] = *name;
    row["available"] = available;
    row["connected"] = available && !(signed_in.is_bool() && !signed_in.as_bool());
    row["signedIn"] = signed_in;
    row["installed"] = installed;
    row["steersMidTurn"] =
        flag(info, "supportsSteering", false) &&
        text_of(info, "steeringMode") == std::optional<std::string>("step-boundary");
    const auto* levels = info.if_contains("reasoningLevels");
    row["reasoningLevels"] = levels && levels->is_array() ? *levels : json::value(json::array());
    rows.push_back(std::move(row));
  }
  co_return rows;
}

asio::awaitable<std::expected<std::optional<std::string>, ToolError>> named_device(
    engine::EngineLink& link, std::optional<std::string> device) {
  if (!device) co_return std::nullopt;
  auto id = co_await engine::resolve_device(link, device);
  if (!id) co_return std::unexpected(id.error());
  co_return std::optional<std::string>(*id);
}

asio::awaitable<std::expected<json::array, ToolError>> fetch_model_catalog(
    engine::EngineLink& link, std::optional<std::string> target, proto::HarnessKind harness) {
  const std::string wire(harness.wire_name());
  json::object params;
  params["harness"] = wire;
  if (target) params["targetDeviceId"] = *target;
  const auto label = device_label(target);
  std::string models_method = "ListModels";
  json::value models_params = std::move(params);
  auto reply = co_await link.call(models_method, models_params);
  if (!reply)
    co_return std::unexpected(ToolError("model catalog on device " + label, reply.error()));
  const std::string unexpected = "ListModels: unexpected catalog on device " + label;
  if (!reply->is_array()) co_return std::unexpected(ToolError(unexpected, "expected an array"));
  json::array rows;
  for (const auto& element : reply->as_array()) {
    if (!element.is_object())
      co_return std::unexpected(ToolError(unexpected, "expected an object"));
    const auto& model = element.as_object();
    const auto id = text_of(model, "id");
    const auto label_text = text_of(model, "label");
    if (!id || !label_text)
      co_return std::unexpected(ToolError(unexpected, "missing field `id` or `label`"));
    json::object row;
    row["id"] = *id;
    row["label"] = *label_text;
    const auto description = text_of(model, "description");
    row["description"] = description ? json::value(json::string(*description)) : json::value();
    const auto* levels = model.if_contains("reasoningLevels");
    row["reasoningLevels"] = levels && levels->is_array() ? *levels : json::value(json::array());
    rows.push_back(std::move(row));
  }
  co_return rows;
}

const json::object* catalog_entry(const json::array& catalog, proto::HarnessKind harness) {
  for (const auto& row : catalog) {
    if (row.is_object() && text_of(row.as_object(), "id") == harness.wire_name())
      return &row.as_object();
  }
  return nullptr;
}

std::expected<proto::HarnessKind, ToolError> choose_harness(const json::array& catalog) {
  // Four passes, the first match wins: Claude Code, then any other but the mock, first among
  // the programs not known to be signed out, then among all usable ones.
  for (const bool signed_out_ok : {false, true}) {
    for (const bool claude_only : {true, false}) {
      for (const auto& element : catalog) {
        const auto& row = element.as_object();
        auto kind = proto::HarnessKind::from_wire_name(text_of(row, "id").value_or(""));
        if (!kind || *kind == proto::HarnessKind::Mock) continue;
        if (claude_only && *kind != proto::HarnessKind::ClaudeCode) continue;
        if (!flag(row, "available", false)) continue;
        const auto* signed_in = row.if_contains("signedIn");
        const bool signed_out = signed_in && signed_in->is_bool() && !signed_in->as_bool();
        if (signed_out && !signed_out_ok) continue;
        return *kind;
      }
    }
  }
  return std::unexpected(ToolError("no harness is available on this device (see list_harnesses)"));
}

}  // namespace rovedizi::mcp::tools
