#include "mcp/tools/call_tool.h"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "mcp/catalogue/catalogue.h"
#include "mcp/engine/lookups.h"
#include "mcp/tools/args.h"
#include "mcp/tools/chat_rows.h"
#include "mcp/transcript/render.h"
#include "mcp/transcript/watch.h"
#include "proto/harness_kind.h"
#include "proto/unicode.h"

namespace rovedizi::mcp::tools {
namespace asio = boost::asio;
namespace json = boost::json;
using engine::Row;
using engine::text_of;
using engine::ToolError;
using Reply = std::expected<json::value, ToolError>;

bool is_automation_run(const util::EnvLookup& env) {
  const auto value = env ? env("ROVEDIZI_AUTOMATION_RUN") : std::nullopt;
  return value && !value->empty();
}

namespace {

#define TRY_ARG(name, expr) \
  auto name = (expr);       \
  if (!name) co_return std::unexpected(ToolError("invalid arguments: " + name.error()))

#define TRY_STEP(name, expr)   \
  auto name = co_await (expr); \
  if (!name) co_return std::unexpected(std::move(name.error()))

std::uint64_t clamp_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback) {
  return std::clamp<std::uint64_t>(limit.value_or(fallback), 1, 500);
}

std::chrono::system_clock::time_point now() {
  return std::chrono::system_clock::now();
}

asio::awaitable<Reply> whoami(std::shared_ptr<McpContext> context) {
  auto& link = *context->link;
  TRY_STEP(local, engine::fetch_local_device_id(link));
  json::value scope;
  std::string info_method = "EngineInfo";
  json::value info_params = json::object();
  auto info = co_await link.call(info_method, info_params);
  if (info && info->is_object()) {
    if (const auto* found = info->as_object().if_contains("workspaceScope")) scope = *found;
  }
  json::value chat;
  if (context->chat_id) {
    std::string own = *context->chat_id;
    auto found = co_await engine::resolve_chat(link, own);
    if (found) {
      TRY_STEP(spaces, engine::list_spaces(link));
      TRY_STEP(sessions, engine::fetch_sessions_snapshot(link));
      chat = format_chat_row(*found, *spaces, *sessions, now());
    } else {
      chat = json::object{{"id", *context->chat_id}};
    }
  }
  json::object out;
  out["chat"] = std::move(chat);
  out["originDeviceId"] =
      context->device_id ? json::value(json::string(*context->device_id)) : json::value();
  out["localDeviceId"] = *local;
  out["workspaceScope"] = std::move(scope);
  out["note"] = context->chat_id
                    ? "Messages you send are attributed to this chat; it cannot message itself."
                    : "Not running inside a chat: messages are sent without attribution.";
  co_return out;
}

asio::awaitable<Reply> list_devices(std::shared_ptr<McpContext> context) {
  auto& link = *context->link;
  TRY_STEP(devices, engine::list_devices(link));
  TRY_STEP(local, engine::fetch_local_device_id(link));
  json::array rows;
  const auto at = now();
  for (const auto& device : *devices) rows.push_back(format_device_row(device, *local, at));
  co_return json::object{{"devices", std::move(rows)}};
}

asio::awaitable<Reply> list_projects(std::shared_ptr<McpContext> context, json::value arguments) {
  Args args(arguments);
  TRY_ARG(device, args.text("device"));
  auto& link = *context->link;
  TRY_STEP(spaces, engine::list_spaces(link));
  TRY_STEP(devices, engine::list_devices(link));
  std::optional<std::string> only;
  if (*device) {
    TRY_STEP(id, engine::resolve_device(link, *device));
    only = *id;
  }
  json::array rows;
  for (const auto& space : *spaces) {
    if (only && text_of(space, "deviceId") != *only) continue;
    rows.push_back(format_project_row(space, *devices));
  }
  co_return json::object{{"projects", std::move(rows)}};
}

asio::awaitable<Reply> list_chats(std::shared_ptr<McpContext> context, json::value arguments) {
  Args args(arguments);
  TRY_ARG(project, args.text("project"));
  TRY_ARG(device, args.text("device"));
  TRY_ARG(parent, args.text("parent"));
  TRY_ARG(limit, args.unsigned_number("limit"));
  TRY_ARG(archived, args.boolean("include_archived"));
  auto& link = *context->link;
  TRY_STEP(spaces, engine::list_spaces(link));
  TRY_STEP(sessions, engine::fetch_sessions_snapshot(link));
  TRY_STEP(chats, engine::list_chats(link));
  std::vector<Row> kept = std::move(*chats);
  auto keep = [&](auto predicate) {
    std::erase_if(kept, [&](const Row& row) { return !predicate(row); });
  };
  if (*project) {
    TRY_STEP(choice, engine::resolve_project(link, *project, *device));
    const auto id = choice->project ? text_of(*choice->project, "id") : std::nullopt;
    keep([&](const Row& row) { return id && text_of(row, "spaceId") == id; });
  }
  if (*device) {
    TRY_STEP(id, engine::resolve_device(link, *device));
    keep([&](const Row& row) { return text_of(row, "deviceId") == *id; });
  }
  if (!archived->value_or(false)) {
    keep([](const Row& row) {
      const auto* flag = row.if_contains("archived");
      return !(flag && flag->is_bool() && flag->as_bool());
    });
  }
  if (*parent) {
    TRY_STEP(found, engine::resolve_chat(link, **parent));
    const auto id = text_of(*found, "id");
    keep([&](const Row& row) { return text_of(row, "parentChatId") == id; });
  }
  const auto total = kept.size();
  auto sort_key = [](const Row& row) {
    return text_of(row, "lastMessageAt").value_or(text_of(row, "createdAt").value_or(""));
  };
  // Timestamps are RFC 3339 texts of one form, so their order is the text order.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const Row& a, const Row& b) { return sort_key(a) > sort_key(b); });
  const auto count = std::min<std::uint64_t>(clamp_limit(*limit, 50), kept.size());
  json::array rows;
  const auto at = now();
  for (std::size_t i = 0; i < count; ++i)
    rows.push_back(format_chat_row(kept[i], *spaces, *sessions, at));
  json::object out;
  out["total"] = total;
  out["chats"] = std::move(rows);
  co_return out;
}

asio::awaitable<Reply> get_chat(std::shared_ptr<McpContext> context, json::value arguments) {
  Args args(arguments);
  TRY_ARG(reference, args.required_text("chat"));
  auto& link = *context->link;
  TRY_STEP(chat, engine::resolve_chat(link, *reference));
  TRY_STEP(spaces, engine::list_spaces(link));
  TRY_STEP(sessions, engine::fetch_sessions_snapshot(link));
  std::string chat_id = text_of(*chat, "id").value_or("");
  std::optional<std::string> host = text_of(*chat, "deviceId");
  TRY_STEP(entries, transcript::watch_transcript(link, chat_id, host));
  const auto views = transcript::render_transcript_text(*entries, false, true);
  auto row = format_chat_row(*chat, *spaces, *sessions, now());
  row["messageCount"] = views.size();
  const bool stale = row.at("statusStale").as_bool();
  auto pending = transcript::latest_pending_input(views);
  row["pendingInput"] = !stale && pending ? json::value(std::move(*pending)) : json::value();
  row["lastMessage"] =
      views.empty() ? json::value() : json::value(transcript::render_transcript_json(views.back()));
  co_return row;
}

asio::awaitable<Reply> read_chat(std::shared_ptr<McpContext> context, json::value arguments) {
  Args args(arguments);
  TRY_ARG(reference, args.required_text("chat"));
  TRY_ARG(limit, args.unsigned_number("limit"));
  TRY_ARG(offset, args.unsigned_number("offset"));
  TRY_ARG(reasoning, args.boolean("include_reasoning"));
  TRY_ARG(tool_lines, args.boolean("include_tools"));
  auto& link = *context->link;
  TRY_STEP(chat, engine::resolve_chat(link, *reference));
  std::string chat_id = text_of(*chat, "id").value_or("");
  std::optional<std::string> host = text_of(*chat, "deviceId");
  TRY_STEP(entries, transcript::watch_transcript(link, chat_id, host));
  const auto views = transcript::render_transcript_text(*entries, reasoning->value_or(false),
                                                        tool_lines->value_or(true));
  const std::uint64_t total = views.size();
  const std::uint64_t skip = offset->value_or(0);
  const std::uint64_t end = skip > total ? 0 : total - skip;
  const std::uint64_t wanted = clamp_limit(*limit, 40);
  const std::uint64_t start = wanted > end ? 0 : end - wanted;
  json::array messages;
  for (auto i = start; i < end; ++i)
    messages.push_back(transcript::render_transcript_json(views[i]));
  auto pending = transcript::latest_pending_input(views);
  json::object out;
  out["chatId"] = text_of(*chat, "id").value_or("");
  out["title"] =
      text_of(*chat, "title") ? json::value(json::string(*text_of(*chat, "title"))) : json::value();
  out["total"] = total;
  out["returned"] = end - start;
  out["olderRemaining"] = start;
  out["newerSkipped"] = total - end;
  out["pendingInput"] = pending ? json::value(std::move(*pending)) : json::value();
  out["messages"] = std::move(messages);
  co_return out;
}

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

asio::awaitable<Reply> list_harnesses(std::shared_ptr<McpContext> context, json::value arguments) {
  Args args(arguments);
  TRY_ARG(device, args.text("device"));
  auto& link = *context->link;
  TRY_STEP(target, named_device(link, *device));
  TRY_STEP(rows, fetch_harness_catalog(link, *target));
  co_return json::object{{"harnesses", std::move(*rows)}};
}

asio::awaitable<Reply> list_models(std::shared_ptr<McpContext> context, json::value arguments) {
  Args args(arguments);
  TRY_ARG(harness, args.required_text("harness"));
  TRY_ARG(device, args.text("device"));
  const auto kind = proto::HarnessKind::from_wire_name(std::string(proto::unicode::trim(*harness)));
  if (!kind) co_return std::unexpected(ToolError("unknown harness: " + *harness));
  const std::string wire(kind->wire_name());
  auto& link = *context->link;
  TRY_STEP(target, named_device(link, *device));
  json::object params;
  params["harness"] = wire;
  if (*target) params["targetDeviceId"] = **target;
  const auto label = device_label(*target);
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
  json::object out;
  out["harness"] = wire;
  out["models"] = std::move(rows);
  co_return out;
}

asio::awaitable<Reply> mesh(std::shared_ptr<McpContext> context) {
  auto& link = *context->link;
  TRY_STEP(devices, engine::list_devices(link));
  TRY_STEP(spaces, engine::list_spaces(link));
  TRY_STEP(local, engine::fetch_local_device_id(link));
  std::string mesh_method = "GetMeshSettings";
  json::value mesh_params = json::object();
  TRY_STEP(settings, link.call(mesh_method, mesh_params));
  bool enabled = false;
  json::array refusing;
  if (settings->is_object()) {
    enabled = flag(settings->as_object(), "agents", false);
    if (const auto* found = settings->as_object().if_contains("refusing");
        found && found->is_array())
      refusing = found->as_array();
  }
  const auto at = now();
  json::array rows;
  std::size_t can_take = 0;
  for (const auto& device : *devices) {
    const auto id = text_of(device, "id").value_or("");
    const bool is_local = id == *local;
    const bool online = is_device_online(device, *local, at);
    bool takes = true;
    for (const auto& refused : refusing) {
      if (refused.is_string() && refused.as_string() == id) takes = false;
    }
    json::object row;
    row["id"] = id;
    row["name"] = text_of(device, "name").value_or("");
    row["local"] = is_local;
    row["online"] = online;
    row["takesAgentWork"] = takes;
    if (online) {
      std::optional<std::string> probe = is_local ? std::nullopt : std::optional<std::string>(id);
      auto catalog = co_await fetch_harness_catalog(link, probe);
      if (catalog) {
        json::array connected;
        for (const auto& harness : *catalog) {
          if (harness.as_object().at("connected").as_bool())
            connected.push_back(harness.as_object().at("id"));
        }
        row["harnesses"] = std::move(connected);
      } else {
        row["error"] = catalog.error().text();
      }
    }
    json::array projects;
    for (const auto& space : *spaces) {
      if (text_of(space, "deviceId") == id) projects.push_back(format_project_row(space, *devices));
    }
    row["projects"] = std::move(projects);
    row["lastSeenAt"] = text_of(device, "lastSeenAt")
                            ? json::value(json::string(*text_of(device, "lastSeenAt")))
                            : json::value();
    if (!is_local && takes && row.contains("harnesses")) ++can_take;
    rows.push_back(std::move(row));
  }
  json::object out;
  out["localDeviceId"] = *local;
  out["enabled"] = enabled;
  out["devices"] = std::move(rows);
  out["note"] =
      !enabled ? "Mesh is off: the person doesn't let agents start chats on their other devices "
                 "(Settings → Devices → Mesh). Do the work on this device."
      : can_take == 0
          ? "No other device can take work right now: sign in to Rovedizi on another machine, or "
            "start its app."
          : "Pass a device id to create_chat or create_chats (with a project on that device, or "
            "none). The child sees only that machine's files: put what it needs in the prompt, "
            "and have it push a branch or reply with its results.";
  co_return out;
}

// The checks every tool not built yet passes before it says so.
std::optional<ToolError> unbuilt_checks(const McpContext& context, std::string_view name,
                                        const json::value& arguments) {
  const bool in_chat = context.chat_id.has_value();
  if (name.starts_with("design_") && !in_chat)
    return ToolError(
        "The design tools work only for an agent Rovedizi launched in a chat (ROVEDIZI_CHAT_ID "
        "is not set)");
  if (catalogue::is_html_tool(name) && !in_chat)
    return ToolError(std::string(name) + " only works from an agent Rovedizi launched in a chat");
  if (catalogue::is_pull_request_tool(name) && !in_chat)
    return ToolError("this tool works only for an agent Rovedizi launched in a chat");
  constexpr std::array<std::string_view, 7> kAppTools = {
      "get_app_state", "click", "perform_secondary_action", "set_value", "type_text",
      "press_key",     "scroll"};
  if (std::ranges::find(kAppTools, name) != kAppTools.end() && !arguments.is_object())
    return ToolError(std::string(name) + " takes an object of arguments");
  if (name == "show_visual" && !in_chat)
    return ToolError("show_visual only works from an agent Rovedizi launched in a chat");
  return std::nullopt;
}

}  // namespace

asio::awaitable<Reply> call_tool(std::shared_ptr<McpContext> context, std::string name,
                                 json::value arguments) {
  if (name == "whoami") co_return co_await whoami(context);
  if (name == "list_devices") co_return co_await list_devices(context);
  if (name == "list_projects") co_return co_await list_projects(context, std::move(arguments));
  if (name == "list_harnesses") co_return co_await list_harnesses(context, std::move(arguments));
  if (name == "list_models") co_return co_await list_models(context, std::move(arguments));
  if (name == "list_chats") co_return co_await list_chats(context, std::move(arguments));
  if (name == "get_chat") co_return co_await get_chat(context, std::move(arguments));
  if (name == "read_chat") co_return co_await read_chat(context, std::move(arguments));
  if (name == "mesh") co_return co_await mesh(context);
  bool known = false;
  for (const auto& entry : catalogue::build_tool_catalogue()) known = known || entry.name == name;
  if (!known) co_return std::unexpected(ToolError("unknown tool: " + name));
  if (auto refused = unbuilt_checks(*context, name, arguments)) co_return std::unexpected(*refused);
  co_return std::unexpected(ToolError(name + " is not available yet"));
}

}  // namespace rovedizi::mcp::tools
